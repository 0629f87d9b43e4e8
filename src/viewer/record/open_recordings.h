// The recordings open in the process, which a termination signal ends so
// that their files are complete before the signal takes its effect (see
// termination_signals.h).
//
// A recording counts as open from its opening until its encoder thread has
// ended. The list holds each frame queue weakly; it is used from the
// caller's thread (open), the encoder thread (its end) and the thread
// "tavrel-sig-end" (the ending), under a lock of its own.
#pragma once

#include <memory>

#include "viewer/record/frame_queue.h"

namespace tavrel::viewer {

// Before the encoder thread starts: the thread's end calls
// forget_open_recording, and the two must not cross.
void remember_open_recording(const std::shared_ptr<FrameQueue>& frames);
// The encoder thread has ended (or never started) and its receiving end is
// closed.
void forget_open_recording(const FrameQueue& frames);

}  // namespace tavrel::viewer
