// What a PyViewer object holds: its viewer behind the binding's lock.
//
// Shared between the Python object and the registry of open viewers that
// the module's exit hook closes, which holds it weakly.
#pragma once

#include <memory>
#include <mutex>

#include "viewer/viewer.h"

namespace tavrel::python {

struct ViewerSlot {
  std::mutex mutex;
  std::unique_ptr<viewer::Viewer> viewer;  // guarded by mutex; none once closed
};

}  // namespace tavrel::python
