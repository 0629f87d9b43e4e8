// The one mapping from an engine failure (wire::ServiceError) to the Python
// exception a caller of the bindings sees.
//
// The mapping is a plain value, the exception's class named by a kind and
// its one message text, so it can be formed on any thread without the
// interpreter lock (a client waiting with the lock released, a runtime
// thread); the exception object itself is made only when the value is
// raised, under the lock.
//
//   Address (text)       ValueError        "invalid address: {text}"
//   Connection (text)    ConnectionError   the text, unchanged
//   Timeout (duration)   TimeoutError      "operation timed out after {duration}"
//   Environment          by code, below    "[{CODE}] {message}"
//   Model                RuntimeError      "model error: {message}"
//   Server (text)        RuntimeError      "server error: {text}"
//   Internal (text)      RuntimeError      the text, unchanged
//
// Environment codes: INVALID_ACTION is a ValueError, TIMEOUT a TimeoutError,
// CANCELLED a RuntimeError, and every other code (UNSPECIFIED, NOT_READY,
// BUSY, INTERNAL, CRASHED, CLOSED) the module's EnvironmentException. The
// duration is written as base::format_duration writes it ("1.5s", "250ms",
// "20µs"). The recoverable flags are not carried into Python, and the
// module's TavrelException and ProtocolException are never produced here.
#pragma once

#include <cstdint>
#include <string>

#include "python/core/py_error.h"
#include "wire/service_error.h"

namespace tavrel::python {

// The class an exception value is raised as.
enum class PyExceptionKind : std::uint8_t {
  ValueError,
  ConnectionError,
  TimeoutError,
  RuntimeError,
  EnvironmentException,  // tavrel._tavrel.EnvironmentException
};

struct PyExceptionValue {
  PyExceptionKind kind = PyExceptionKind::RuntimeError;
  std::string text;
  friend bool operator==(const PyExceptionValue&, const PyExceptionValue&) = default;
};

// The exception value for `error`, by the table above. Any thread, with or
// without the lock; never fails.
PyExceptionValue error_to_py(wire::ServiceError error);

// Sets the Python error for `value`: an instance of its class whose args
// are (text,). Needs the lock. Should EnvironmentException not be
// available (the interpreter could not create the class), that error is
// the one left set.
std::unexpected<PyErrorSet> raise_exception_value(const PyExceptionValue& value);

}  // namespace tavrel::python
