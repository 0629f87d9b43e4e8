/*
 * Makes a finished wait's failure the current Python exception: a signal handler's is restored,
 * another built.
 */
#include "python/client/interruptible_request.h"

namespace tavrel::python {

std::unexpected<PyErrorSet> raise_request_failure(RequestFailure failure) {
  if (auto* raised = std::get_if<PendingPyException>(&failure)) return raised->restore();
  return raise_exception_value(std::get<PyExceptionValue>(failure));
}

}  // namespace tavrel::python
