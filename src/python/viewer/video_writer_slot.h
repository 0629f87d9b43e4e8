// What a PyVideoWriter object holds: its recorder behind the binding's lock.
//
// Shared between the Python object and the registry of unfinished writers
// that the module's exit hook finishes, which holds it weakly.
//
// In a child forked after the opening, the lock may be held by one of the
// parent's threads (one blocked on a full queue, say): the child asks
// inherited() before it takes the lock, and then never takes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "viewer/record/video_writer.h"

namespace tavrel::python {

struct VideoWriterSlot {
  const pid_t opener = ::getpid();
  std::mutex mutex;
  std::optional<viewer::VideoWriter> writer;  // guarded by mutex; none from the first finish on

  bool inherited() const { return opener != ::getpid(); }
};

}  // namespace tavrel::python
