// run_with_deadline: a backend operation bounded by a request's
// `timeout_ms`, without ever abandoning it.
//
// The environment must never see two operations at once, so an operation
// that overruns its deadline is still awaited to its end (the drain); only
// then does the caller get the timeout error and go on to its next request.
// The late outcome is logged and discarded: the client is told "timed out"
// whatever the operation finally did.
//
// Threads: runs as a coroutine on the caller's executor (the Join session's
// task, under the environment lock); while raced, the operation runs on the
// session's strand (base::race). No thread is blocked; the deadline is the
// io_context's DeadlineWatch. On a thread that runs blocking work inline
// (base::CallerLoop::runs_blocking_inline) the operation is awaited in
// place instead, and its overrun is noticed when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "base/caller_loop.h"
#include "base/saturating_time.h"
#include "base/timed.h"
#include "env/env_log_targets.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// Operation names of the backend calls.
inline constexpr std::string_view kEnvResetOperation = "env.reset";
inline constexpr std::string_view kEnvResetSubsetOperation = "env.reset_subset";
inline constexpr std::string_view kEnvStepOperation = "env.step";
inline constexpr std::string_view kEnvRenderOperation = "env.render";

// The error returned for an overrun: Timeout, recoverable, no debug text,
// "{operation} timed out after {timeout_ms}ms".
wire::EnvError deadline_timeout_error(std::string_view operation, std::uint64_t timeout_ms);

namespace detail {

// The three WARN events of an overrun (target kServerLogTarget).
void warn_deadline_exceeded(std::string_view operation, std::uint64_t timeout_ms);
void warn_completed_after_deadline(std::string_view operation);
void warn_failed_after_deadline(std::string_view operation, const wire::EnvError& error);

// The end of an overrun, after its exceeded warning: the late outcome
// logged and kept or dropped, and the timeout error.
template <class T>
std::expected<T, wire::EnvError> overran(const std::string& name, std::uint64_t timeout_ms,
                                         std::expected<T, wire::EnvError> late, std::optional<T>* late_response) {
  if (late) {
    warn_completed_after_deadline(name);
    if (late_response) *late_response = std::move(*late);
  } else {
    warn_failed_after_deadline(name, late.error());
  }
  return std::unexpected(deadline_timeout_error(name, timeout_ms));
}

}  // namespace detail

// Drives `operation` to its end and returns its outcome, unless `timeout_ms`
// milliseconds (counted from this call, before the operation first runs)
// pass first. 0 means no deadline, and so does a deadline beyond the steady
// clock's range (2^64-1 ms included): the operation is then simply awaited.
// Whenever the call wakes, the operation is looked at before the timer, so
// an operation ready when the deadline falls is in time. On an overrun: one
// WARN "{operation} exceeded {timeout_ms}ms deadline; ...", then the
// operation is awaited to its end without a second deadline, its outcome
// logged by a completed-after or failed-after WARN and dropped, and
// deadline_timeout_error is returned. An exception of the operation
// propagates. Cancelling this call itself (the session task torn down)
// throws asio's operation_aborted; a raced operation is then cancelled and
// left to end on its own, one awaited in place is cancelled with the call.
//
// When `late_response` is given, a response that arrives after the deadline
// is moved there instead of being dropped: the client still gets the
// timeout, but the caller can keep its own account of what the environment
// did (it must outlive the call).
template <class T>
asio::awaitable<std::expected<T, wire::EnvError>> run_with_deadline(
    std::string_view operation_name, std::uint64_t timeout_ms,
    asio::awaitable<std::expected<T, wire::EnvError>> operation,
    std::optional<T>* late_response = nullptr) {
  // Own the name: the caller's text need not outlive a suspension.
  const std::string name(operation_name);
  if (timeout_ms == 0) co_return co_await std::move(operation);
  const base::Deadline deadline = base::deadline_after_ms(timeout_ms);
  if (deadline && base::CallerLoop::runs_blocking_inline()) {
    // This thread runs the backend's blocking work itself (a serving call
    // loop), so nothing here could notice the deadline before that work
    // ends, and the operation is drained in any case: a race would only be
    // a task around it. It is awaited in place and ruled by the clock the
    // moment it returns.
    std::expected<T, wire::EnvError> outcome = co_await std::move(operation);
    if (std::chrono::steady_clock::now() <= *deadline) co_return outcome;
    detail::warn_deadline_exceeded(name, timeout_ms);
    co_return detail::overran(name, timeout_ms, std::move(outcome), late_response);
  }
  auto raced = co_await base::race(std::move(operation), deadline);
  if (raced.finished()) co_return std::move(raced.value());

  detail::warn_deadline_exceeded(name, timeout_ms);
  std::expected<T, wire::EnvError> late = co_await raced.late().join();
  co_return detail::overran(name, timeout_ms, std::move(late), late_response);
}

}  // namespace tavrel::env
