#include "python/core/gil.h"

#include "python/core/deferred_release.h"

namespace tavrel::python {

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  drain_deferred_releases();
}

GilAcquire::GilAcquire() : state_(PyGILState_Ensure()) { drain_deferred_releases(); }

}  // namespace tavrel::python
