// guard_endpoint_call: one remote call of a route, bounded by its timeout
// and raced against the route's cancellation token.
//
// The caller fixes both possible errors before the call, so what a timeout
// or a cancellation reports is set by the round, not by when it happens.
// The call is started only here. The first of three things decides: the
// token fires (the cancelled error), the call ends (its own result), the
// deadline passes (the timed-out error). The call is looked at before the
// deadline, so a call that has finished, or finishes without waiting, when
// the deadline is noticed still wins; between the call and the token there
// is no preference. A timeout too large for the steady clock means no
// deadline. A call that loses is dropped unfinished and never retried: it
// is asked to stop, nothing waits for it, and its result is thrown away
// (whatever it holds must keep itself alive: see `owner`, and
// hold_while_running).
//
// Threads: the call runs on the caller's strand (a strand of its own when
// the caller is on none); the caller's coroutine resumes on its own
// executor.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "runtime/duration.h"
#include "runtime/guard_call_runners.h"
#include "runtime/route_endpoints.h"
#include "runtime/runtime_error.h"

namespace tavrel::runtime {

// What a timeout or a cancellation of the call reports. The texts are
// viewed, not copied: a round only pays for the error it ends with, and the
// caller, which waits for the guard, keeps them alive meanwhile.
struct GuardErrors {
  std::string_view route;
  std::string_view component;
  std::string_view cancel_reason;
  Duration timeout;
  RouteOperation operation = RouteOperation::EnvReset;
  std::int64_t step = 0;

  // A ComponentTimedOut.
  RuntimeError timed_out() const;
  // A RouteCancelled.
  RuntimeError cancelled() const;
};

// Instantiated for the replies of reset, step and predict, and for the
// wait for a background predict.
// `owner` (may be null) is kept alive until the call ends, even when the
// caller has stopped waiting for it. `in_flight` (may be empty) runs once,
// on the caller's strand, as soon as the call has been started (it has
// reached its first wait, or its end) and before the caller waits: work of
// the caller's that the reply does not need, done while the request
// travels instead of before it is sent. It must not throw. `runners` (may
// be null) run the call instead of a task spawned for it, when the caller
// is on their strand; they must outlive the guard's wait.
template <class T>
asio::awaitable<std::expected<T, RuntimeError>> guard_endpoint_call(EndpointCall<T> call, Duration timeout,
                                                                    base::CancelSignal cancel, GuardErrors errors,
                                                                    std::shared_ptr<void> owner = nullptr,
                                                                    std::function<void()> in_flight = {},
                                                                    GuardCallRunners* runners = nullptr);

// `call`, keeping `owner` alive until the call ends, even when the caller
// has stopped waiting for it.
template <class T>
asio::awaitable<T> hold_while_running(std::shared_ptr<void> owner, asio::awaitable<T> call) {
  auto held = std::move(owner);
  co_return co_await std::move(call);
}

}  // namespace tavrel::runtime
