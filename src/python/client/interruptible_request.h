// The frame of the waits that Ctrl+C ends besides the environment calls:
// the connects of PyEnvClient, PyVectorEnvClient and PyModelClient, and
// PyModelClient's predict and close.
//
// Each runs its operation through the interruptible wait of blocking_call.h
// (a tick of 100 ms that looks at signals, then at the deadline), so a
// connect to a listener that never answers, a handshake held up by a busy
// environment and a request to a model that takes its time all end with
// KeyboardInterrupt within about a tick, and alone: the operation is
// abandoned (cancelled and unwound) before the frame returns, and no error
// of it is raised beside the handler's exception. A passed deadline ends the
// wait on the first tick at or after it, with the caller's TimeoutError.
//
// Called with the interpreter lock released; the failure is raised once the
// caller has it back (raise_request_failure). A failure holds Python
// references: drop it with the lock held.
#pragma once

#include <expected>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "base/runtime.h"
#include "python/client/blocking_call.h"
#include "python/client/client_timeout.h"
#include "python/core/error_to_py.h"
#include "python/core/py_error.h"

namespace tavrel::python {

// How such a frame failed: an exception to build (the operation's error
// through error_to_py, or the TimeoutError), or a signal handler's
// exception, unchanged.
using RequestFailure = std::variant<PyExceptionValue, PendingPyException>;

// Raises `failure`; the lock held.
std::unexpected<PyErrorSet> raise_request_failure(RequestFailure failure);

// The outcome as the value or the failure; `timed_out` builds the
// TimeoutError of a passed deadline.
template <class V, class TimedOut>
std::expected<V, RequestFailure> request_outcome(WaitOutcome<V> outcome, TimedOut&& timed_out) {
  if (auto* completed = std::get_if<WaitCompleted<V>>(&outcome)) {
    if (!completed->result) return std::unexpected(RequestFailure(error_to_py(std::move(completed->result.error()))));
    if constexpr (std::is_void_v<V>) {
      return {};
    } else {
      return std::move(*completed->result);
    }
  }
  if (auto* interrupted = std::get_if<WaitInterrupted>(&outcome)) {
    return std::unexpected(RequestFailure(std::move(interrupted->exception)));
  }
  return std::unexpected(RequestFailure(timed_out()));
}

// The operation on the runtime's threads (the model side).
template <class V, class TimedOut>
std::expected<V, RequestFailure> run_interruptible_request(base::Runtime& runtime, const ClientTimeout& timeout,
                                                           asio::awaitable<ServiceResult<V>> operation,
                                                           TimedOut&& timed_out) {
  return request_outcome<V>(wait_interruptible<V>(runtime, std::move(operation), timeout),
                            std::forward<TimedOut>(timed_out));
}

// The operation run by the calling thread itself, as run_env_call runs the
// environment calls (the environment clients' connect).
template <class V, class TimedOut>
std::expected<V, RequestFailure> run_interruptible_request_on_caller(base::Runtime& runtime,
                                                                     const ClientTimeout& timeout,
                                                                     asio::awaitable<ServiceResult<V>> operation,
                                                                     TimedOut&& timed_out) {
  return request_outcome<V>(wait_interruptible_on_caller<V>(runtime, std::move(operation), timeout),
                            std::forward<TimedOut>(timed_out));
}

}  // namespace tavrel::python
