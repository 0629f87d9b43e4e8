// What a PyViewer object holds: its viewer behind the binding's lock.
//
// Shared between the Python object and the registry of open viewers that
// the module's exit hook closes, which holds it weakly.
//
// In a child forked after the opening, closing the viewer would restore the
// parent's terminal, wake and end the parent's page server and join threads
// the child does not have, and the lock may be held by one of the parent's
// threads: the child asks inherited() before it takes the lock, and then
// never takes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "viewer/viewer.h"

namespace tavrel::python {

struct ViewerSlot {
  const pid_t opener = ::getpid();
  std::mutex mutex;
  std::unique_ptr<viewer::Viewer> viewer;  // guarded by mutex; none once closed

  bool inherited() const { return opener != ::getpid(); }
};

}  // namespace tavrel::python
