// The mapping of engine failures to Python exception values, formed
// without the interpreter (these tests never start one).
#include "python/core/error_to_py.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tavrel::python {
namespace error_to_py_test {

using wire::ServiceEnvCode;
using wire::ServiceError;
using Kind = PyExceptionKind;
using namespace std::chrono_literals;

// Keeps the message and flag the same, so the environment rows differ only by code and expected
// result.
ServiceError env_failure(ServiceEnvCode code) { return ServiceError::environment({"abc", true, code}); }

TEST(ErrorToPy, EveryCaseAndCode) {
  struct Row {
    ServiceError error;
    PyExceptionValue want;
  };
  // Has a row for each kind of failure and each of the nine environment codes. The timeouts
  // exercise the choice of unit: 1500ms prints as 1.5s, while 250ms stays in milliseconds.
  // Internal appears twice with different results: as an environment code it is an
  // EnvironmentException, as a failure of its own a RuntimeError.
  const Row rows[] = {
      {ServiceError::address("x"), {Kind::ValueError, "invalid address: x"}},
      {ServiceError::connection("connect to 127.0.0.1:1 refused"),
       {Kind::ConnectionError, "connect to 127.0.0.1:1 refused"}},
      {ServiceError::timeout(1500ms), {Kind::TimeoutError, "operation timed out after 1.5s"}},
      {ServiceError::timeout(250ms), {Kind::TimeoutError, "operation timed out after 250ms"}},
      {ServiceError::timeout(2s), {Kind::TimeoutError, "operation timed out after 2s"}},
      {ServiceError::timeout(20us), {Kind::TimeoutError, "operation timed out after 20\u00b5s"}},
      {env_failure(ServiceEnvCode::Unspecified), {Kind::EnvironmentException, "[UNSPECIFIED] abc"}},
      {env_failure(ServiceEnvCode::Timeout), {Kind::TimeoutError, "[TIMEOUT] abc"}},
      {env_failure(ServiceEnvCode::InvalidAction), {Kind::ValueError, "[INVALID_ACTION] abc"}},
      {env_failure(ServiceEnvCode::NotReady), {Kind::EnvironmentException, "[NOT_READY] abc"}},
      {env_failure(ServiceEnvCode::Busy), {Kind::EnvironmentException, "[BUSY] abc"}},
      {env_failure(ServiceEnvCode::Internal), {Kind::EnvironmentException, "[INTERNAL] abc"}},
      {env_failure(ServiceEnvCode::Crashed), {Kind::EnvironmentException, "[CRASHED] abc"}},
      {env_failure(ServiceEnvCode::Cancelled), {Kind::RuntimeError, "[CANCELLED] abc"}},
      {env_failure(ServiceEnvCode::Closed), {Kind::EnvironmentException, "[CLOSED] abc"}},
      {ServiceError::model({"m", true}), {Kind::RuntimeError, "model error: m"}},
      {ServiceError::server("s"), {Kind::RuntimeError, "server error: s"}},
      {ServiceError::internal("runtime gone"), {Kind::RuntimeError, "runtime gone"}},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since the checks below are the same lines for each row.
    SCOPED_TRACE(wire::debug_render(row.error));
    // error_to_py takes its argument by value and moves out of it; the const row is copied, so it
    // stays whole.
    const PyExceptionValue got = error_to_py(row.error);
    EXPECT_EQ(got.kind, row.want.kind);
    EXPECT_EQ(got.text, row.want.text);
  }
}

TEST(ErrorToPy, AWireUnsupportedCodeArrivesAsInternal) {
  // Unsupported has no environment code of its own and is turned into Internal before error_to_py
  // sees it.
  const PyExceptionValue got = error_to_py(ServiceError::environment(
      wire::env_error_from_wire(wire::EnvError{wire::ErrorCode::Unsupported, "no render", false, std::nullopt})));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got, (PyExceptionValue{Kind::EnvironmentException, "[INTERNAL] no render"}));
}

}  // namespace error_to_py_test
}  // namespace tavrel::python
