// The viewers and video writers still open when the interpreter exits.
//
// A script that ends without close() or finish() would otherwise leave the
// terminal in raw mode and an MP4 file without its index: the encoder thread
// dies with the process. The registries hold their slots weakly, so an
// object released earlier is gone from them (its writer then ends detached,
// as a dropped recorder does). Both functions block and must run without the
// interpreter lock; the module's exit hook calls them.
#pragma once

#include <memory>

#include "python/viewer/video_writer_slot.h"
#include "python/viewer/viewer_slot.h"

namespace tavrel::python {

void remember_open_viewer(const std::shared_ptr<ViewerSlot>& slot);
void remember_open_video_writer(const std::shared_ptr<VideoWriterSlot>& slot);

// Takes each remembered viewer out of its slot and closes it.
void close_open_viewers();
// Takes each remembered writer out of its slot and finishes it; its result
// has nobody to go to.
void finish_open_video_writers();

}  // namespace tavrel::python
