// The guarded endpoint call.
//
// One waiter is claimed by whichever comes first: the call's end, the
// token, the deadline. This is the shape of base::SpawnedTask's deadline
// wait with the token as a third waker, kept here rather than as asio's
// `||` over a task and a token wait: that form throws and catches one
// cancellation per call, a cost every round of a route would pay. For the
// same reason the deadline is the io_context's DeadlineWatch rather than a
// timer per call: a route makes two guarded calls a step, and cancelling a
// won call's timer woke an idle executor thread each time.
#include "runtime/guard_endpoint_call.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/recycling_allocator.hpp>

#include "base/async_waiter.h"
#include "base/caller_loop.h"
#include "base/deadline_watch.h"
#include "base/executor_target.h"
#include "base/io_context_of.h"
#include "base/span_executor.h"
#include "base/task_outcome.h"
#include "base/task_strand.h"
#include "base/timed.h"
#include "runtime/background_predict.h"

namespace tavrel::runtime {

namespace {

template <class R>
struct GuardedCall {
  explicit GuardedCall(asio::any_io_executor s) : strand(std::move(s)) {}

  // One block for the call's state and its outcome (the outcome pointer
  // shares the state's ownership), from asio's per-thread recycling cache
  // where it can: one is made per call.
  static std::shared_ptr<GuardedCall> make(asio::any_io_executor strand) {
    return std::allocate_shared<GuardedCall>(asio::recycling_allocator<GuardedCall>(), std::move(strand));
  }
  std::shared_ptr<base::TaskOutcome<R>> outcome_of(const std::shared_ptr<GuardedCall>& self) {
    return std::shared_ptr<base::TaskOutcome<R>>(self, &outcome_storage);
  }

  asio::any_io_executor strand;    // a strand: the caller's, or one of the call's own
  asio::cancellation_signal stop;  // touched on the strand only
  base::TaskOutcome<R> outcome_storage;

  // Asks a call that lost to stop; it ends on its own, its result dropped.
  static void drop(const std::shared_ptr<GuardedCall>& state) {
    asio::post(state->strand, [state] { state->stop.emit(asio::cancellation_type::terminal); });
  }
};

// The executor a guarded call runs on: the caller's, without the route's
// span wrapper. The environment client's call plumbing needs to see the
// runtime's own executor (it takes strands of it apart), so the calls run
// outside the span; their own spans stand alone.
asio::any_io_executor call_executor(const asio::any_io_executor& executor) {
  if (const auto* in_span = base::executor_target<base::SpanExecutor>(executor)) return in_span->inner();
  return executor;
}

}  // namespace

template <class T>
asio::awaitable<std::expected<T, RuntimeError>> guard_endpoint_call(EndpointCall<T> call, Duration timeout,
                                                                    base::CancelSignal cancel, GuardErrors errors) {
  using Result = std::expected<T, RuntimeError>;
  using State = GuardedCall<Result>;
  // The watch that bounds the call runs on the steady clock, so the
  // deadline is read there too.
  const auto started = std::chrono::steady_clock::now();
  const base::Deadline deadline = deadline_after(started, timeout);
  const auto executor = co_await asio::this_coro::executor;

  // A caller already on a strand (the driver is) shares it with the call.
  auto state = State::make(base::strand_beside(call_executor(executor)));
  const auto outcome = state->outcome_of(state);
  // The run holds the state: the stop signal bound to it must outlive the
  // call, whichever side lost.
  auto run = base::TaskOutcome<Result>::run(outcome, std::move(call), state);
  asio::co_spawn(state->strand, std::move(run),
                 asio::bind_cancellation_slot(state->stop.slot(), [](std::exception_ptr) {}));

  auto waiter = base::AsyncWaiter::make();
  waiter->on_cancelled([weak = std::weak_ptr<base::TaskOutcome<Result>>(outcome), w = waiter.get()] {
    if (auto o = weak.lock()) o->forget(w);
  });
  if (outcome->add_waiter(waiter)) {
    // A token that has fired already wakes the wait at once.
    if (!cancel.add_waiter(waiter)) waiter->claim();
    // The watch only claims the waiter, from any of the context's threads
    // (see base/deadline_watch.h).
    base::DeadlineWatch* watch = nullptr;
    std::optional<base::DeadlineWatch::Ticket> watched;
    if (deadline) {
      watch = &base::DeadlineWatch::of(base::io_context_of(executor));
      watched = watch->watch(*deadline, waiter);
    }
    auto waking = waiter->wait();
    const bool woken = co_await std::move(waking);
    if (watched) watch->forget(*watched);
    cancel.remove_waiter(waiter.get());
    outcome->forget(waiter.get());
    if (!woken) {
      State::drop(state);
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (!outcome->finished()) {
      if (cancel.is_triggered()) {
        State::drop(state);
        co_return std::unexpected(std::move(errors.cancelled));
      }
      // The deadline won the wake-up: let the call's strand run what it
      // already had queued (its first steps included) before ruling.
      auto settling = asio::post(state->strand, asio::use_awaitable);
      co_await std::move(settling);
      if (!outcome->finished()) {
        State::drop(state);
        co_return std::unexpected(std::move(errors.timed_out));
      }
    }
  }
  // A blocking job the call ran inline on this thread past the deadline
  // kept the watch from waking this wait in time: the call overran,
  // although it has ended (base::CallerLoop::inline_job_overran).
  if (deadline && base::CallerLoop::inline_job_overran(started, *deadline)) {
    co_return std::unexpected(std::move(errors.timed_out));
  }
  co_return outcome->take();
}

template asio::awaitable<std::expected<EnvReply<wire::env_pb::ResetResponse>, RuntimeError>>
guard_endpoint_call(EndpointCall<EnvReply<wire::env_pb::ResetResponse>>, Duration, base::CancelSignal, GuardErrors);
template asio::awaitable<std::expected<EnvReply<wire::env_pb::StepResponse>, RuntimeError>>
guard_endpoint_call(EndpointCall<EnvReply<wire::env_pb::StepResponse>>, Duration, base::CancelSignal, GuardErrors);
template asio::awaitable<std::expected<PredictReply, RuntimeError>> guard_endpoint_call(EndpointCall<PredictReply>,
                                                                                        Duration, base::CancelSignal,
                                                                                        GuardErrors);
template asio::awaitable<std::expected<BackgroundPredictOutput, RuntimeError>> guard_endpoint_call(
    EndpointCall<BackgroundPredictOutput>, Duration, base::CancelSignal, GuardErrors);

}  // namespace tavrel::runtime
