/*
 * Splits turning an engine failure into a Python exception in two: error_to_py picks a kind and
 * builds the text as plain data, and raise_exception_value later maps the kind to an exception
 * class and sets the error. Only the second step touches Python, so it is the one that needs the
 * lock.
 */
#include "python/core/error_to_py.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration_text.h"
#include "python/module/exceptions.h"

namespace tavrel::python {
namespace {

PyExceptionKind kind_of_env_code(wire::ServiceEnvCode code) {
  // The codes are listed without a default, so a compiler can warn when one is added. Those that
  // break share the return below: Busy gives EnvironmentException.
  switch (code) {
    case wire::ServiceEnvCode::InvalidAction:
      return PyExceptionKind::ValueError;
    case wire::ServiceEnvCode::Timeout:
      return PyExceptionKind::TimeoutError;
    case wire::ServiceEnvCode::Cancelled:
      return PyExceptionKind::RuntimeError;
    case wire::ServiceEnvCode::Unspecified:
    case wire::ServiceEnvCode::NotReady:
    case wire::ServiceEnvCode::Busy:
    case wire::ServiceEnvCode::Internal:
    case wire::ServiceEnvCode::Crashed:
    case wire::ServiceEnvCode::Closed:
      break;
  }
  return PyExceptionKind::EnvironmentException;
}

}  // namespace

PyExceptionValue error_to_py(wire::ServiceError error) {
  return std::visit(
      [](auto&& failure) -> PyExceptionValue {
        using Case = std::decay_t<decltype(failure)>;
        using E = wire::ServiceError;
        if constexpr (std::is_same_v<Case, E::Address>) {
          return {PyExceptionKind::ValueError, "invalid address: " + failure.text};
        } else if constexpr (std::is_same_v<Case, E::Connection>) {
          return {PyExceptionKind::ConnectionError, std::move(failure.text)};
        } else if constexpr (std::is_same_v<Case, E::Timeout>) {
          return {PyExceptionKind::TimeoutError, "operation timed out after " + base::format_duration(failure.after)};
        } else if constexpr (std::is_same_v<Case, wire::ServiceEnvError>) {
          // Only the class depends on the code; the text keeps the code as a prefix, so Timeout
          // with message abc gives TimeoutError "[TIMEOUT] abc".
          return {kind_of_env_code(failure.code), wire::fmt_service_env_error(failure)};
        } else if constexpr (std::is_same_v<Case, wire::ServiceModelError>) {
          return {PyExceptionKind::RuntimeError, std::string(wire::kModelErrorPrefix) + failure.message};
        } else if constexpr (std::is_same_v<Case, E::Server>) {
          return {PyExceptionKind::RuntimeError, "server error: " + failure.text};
        } else {
          // The last branch takes whatever is left, so a new alternative in the variant stops the
          // build here instead of being reported as Internal.
          static_assert(std::is_same_v<Case, E::Internal>);
          return {PyExceptionKind::RuntimeError, std::move(failure.text)};
        }
      },
      std::move(error.value));
}

std::unexpected<PyErrorSet> raise_exception_value(const PyExceptionValue& value) {
  PyObject* type = nullptr;
  switch (value.kind) {
    case PyExceptionKind::ValueError:
      type = PyExc_ValueError;
      break;
    case PyExceptionKind::ConnectionError:
      type = PyExc_ConnectionError;
      break;
    case PyExceptionKind::TimeoutError:
      type = PyExc_TimeoutError;
      break;
    case PyExceptionKind::RuntimeError:
      type = PyExc_RuntimeError;
      break;
    case PyExceptionKind::EnvironmentException: {
      auto environment = environment_exception();
      // The failed lookup has left its own Python error set, which is passed on in place of value.
      if (!environment) return py_error();
      type = *environment;
      break;
    }
  }
  return raise(type, value.text);
}

}  // namespace tavrel::python
