#include "python/model/kept_exception.h"

#include <string>

#include "python/core/captured_exception.h"

namespace tavrel::python {

void KeptException::keep(PyObject* exception) {
  if (!kept_ && exception != nullptr) kept_ = PyRef::borrow(exception);
}

PyRef KeptException::take() { return std::move(kept_); }

void chain_cause_if_reported(PyRef cause) {
  if (!cause || !PyErr_Occurred()) return;
  CapturedException error = CapturedException::fetch();
  // An error of the run that does not name the kept exception (a failure of
  // its own after a model call raised and was dealt with) is not chained.
  if (error.value() != nullptr && error.text().find(exception_text(cause.get())) != std::string::npos) {
    PyException_SetCause(error.value(), cause.release());
  }
  std::move(error).restore();
}

}  // namespace tavrel::python
