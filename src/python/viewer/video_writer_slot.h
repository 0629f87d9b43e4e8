// What a PyVideoWriter object holds: its recorder behind the binding's lock.
//
// Shared between the Python object and the registry of unfinished writers
// that the module's exit hook finishes, which holds it weakly.
#pragma once

#include <mutex>
#include <optional>

#include "viewer/record/video_writer.h"

namespace tavrel::python {

struct VideoWriterSlot {
  std::mutex mutex;
  std::optional<viewer::VideoWriter> writer;  // guarded by mutex; none from the first finish on
};

}  // namespace tavrel::python
