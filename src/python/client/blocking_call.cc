/*
 * Supplies the blocking waits with their non-template parts: a signal check that carries a
 * handler's exception out of the interpreter, its later return to the error indicator, and the
 * error values for failed or timed-out operations.
 */
#include "python/client/blocking_call.h"

#include <fmt/format.h>

namespace tavrel::python {

PendingPyException PendingPyException::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  return PendingPyException{PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

std::unexpected<PyErrorSet> PendingPyException::restore() {
  // PyErr_Restore takes over all three references, hence release(); keeping them here as well
  // would drop each one twice.
  PyErr_Restore(type.release(), value.release(), traceback.release());
  return py_error();
}

namespace blocking_detail {

std::optional<PendingPyException> check_signals_briefly() {
  GilAcquire held;
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  return PendingPyException::fetch();
}

wire::ServiceError task_failure(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the exception's type is recovered. The pointer must not be null, as
    // rethrow_exception is undefined for that.
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return wire::ServiceError::internal(failure.what());
  } catch (...) {
  }
  return wire::ServiceError::internal("the operation failed with an unknown exception");
}

}  // namespace blocking_detail

PyExceptionValue env_call_timed_out(const SecondsDuration& timeout) {
  return PyExceptionValue{PyExceptionKind::TimeoutError,
                          fmt::format("remote environment call timed out after {}s", timeout_seconds_text(timeout))};
}

PyExceptionValue model_request_timed_out(const SecondsDuration& timeout) {
  return PyExceptionValue{PyExceptionKind::TimeoutError,
                          fmt::format("remote model request timed out after {}s", timeout_seconds_text(timeout))};
}

}  // namespace tavrel::python
