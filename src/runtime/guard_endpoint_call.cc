// The guarded endpoint call.
//
// One waiter is claimed by whichever comes first: the call's end, the
// token, the deadline. This is the shape of base::SpawnedTask's deadline
// wait with the token as a third waker, kept here rather than as asio's
// `||` over a task and a token wait: that form throws and catches one
// cancellation per call, a cost every round of a route would pay. For the
// same reason the deadline is the io_context's DeadlineWatch rather than a
// timer per call: a route makes two guarded calls a step, and cancelling a
// won call's timer woke an idle executor thread each time. The call's end
// is kept in its own state, which has one waiter only, rather than in a
// TaskOutcome: a block and a coroutine frame fewer per call.
#include "runtime/guard_endpoint_call.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
#include "base/task_strand.h"
#include "base/timed.h"
#include "runtime/background_predict.h"

namespace tavrel::runtime {

namespace {

// The call's state, its end included: one block per call, from asio's
// per-thread recycling cache where it can. The run keeps it, and with it
// the call's owner and the stop signal bound to the spawn, until the call
// ends, whichever side lost.
template <class R>
struct GuardedCall {
  GuardedCall(asio::any_io_executor s, std::shared_ptr<void> o) : strand(std::move(s)), owner(std::move(o)) {}

  static std::shared_ptr<GuardedCall> make(asio::any_io_executor strand, std::shared_ptr<void> owner) {
    return std::allocate_shared<GuardedCall>(asio::recycling_allocator<GuardedCall>(), std::move(strand),
                                             std::move(owner));
  }

  // Runs the call to its end, keeps what it ended with and wakes the
  // waiting caller, if it still waits, outside the lock.
  static asio::awaitable<void> run(std::shared_ptr<GuardedCall> self, asio::awaitable<R> call) {
    // The outcome goes straight into the state, outside the lock: it is
    // read only once `finished`, set under the lock below, says it is there.
    try {
      self->value.emplace(co_await std::move(call));
    } catch (...) {
      self->error = std::current_exception();
    }
    std::shared_ptr<base::AsyncWaiter> waiting;
    {
      std::lock_guard lock(self->mutex);
      self->finished = true;
      waiting = std::move(self->waiter);
    }
    // The caller shares this strand, so its wait resumes right here rather
    // than as a handler queued behind this one.
    if (waiting) waiting->claim_here();
  }

  // False, and nothing kept, once the call has ended.
  bool add_waiter(std::shared_ptr<base::AsyncWaiter> w) {
    std::lock_guard lock(mutex);
    if (finished) return false;
    waiter = std::move(w);
    return true;
  }
  // Whether the call has ended, after forgetting the waiter `w`.
  bool forget(const base::AsyncWaiter* w) {
    std::lock_guard lock(mutex);
    if (waiter.get() == w) waiter.reset();
    return finished;
  }
  bool has_finished() const {
    std::lock_guard lock(mutex);
    return finished;
  }
  // Once, only after the call has been seen to end; rethrows the call's
  // exception. Reads no shared flag: seeing the end ordered the outcome's
  // writes before this.
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Asks a call that lost to stop; it ends on its own, its result dropped.
  static void drop(const std::shared_ptr<GuardedCall>& state) {
    if (state->ticket) {
      GuardCallRunners::stop(*state->ticket);
      return;
    }
    asio::post(state->strand, [state] { state->stop.emit(asio::cancellation_type::terminal); });
  }

  asio::any_io_executor strand;    // a strand: the caller's, or one of the call's own
  asio::cancellation_signal stop;  // touched on the strand only; for a spawned call
  std::optional<GuardCallRunners::Ticket> ticket;  // set on the strand; for a call a runner runs
  const std::shared_ptr<void> owner;

  mutable std::mutex mutex;
  bool finished = false;                       // guarded by mutex
  // Written by the run before it sets `finished`; read once it is set.
  std::optional<R> value;
  std::exception_ptr error;
  std::shared_ptr<base::AsyncWaiter> waiter;   // guarded by mutex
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

RuntimeError GuardErrors::timed_out() const {
  return RuntimeError{RuntimeError::ComponentTimedOut{
      .route = std::string(route),
      .component = std::string(component),
      .timeout = timeout,
      .operation = operation,
      .step = step,
  }};
}

RuntimeError GuardErrors::cancelled() const {
  return RuntimeError{RuntimeError::RouteCancelled{
      .route = std::string(route),
      .reason = std::string(cancel_reason),
      .step = step,
  }};
}

template <class T>
asio::awaitable<std::expected<T, RuntimeError>> guard_endpoint_call(EndpointCall<T> call, Duration timeout,
                                                                    base::CancelSignal cancel, GuardErrors errors,
                                                                    std::shared_ptr<void> owner,
                                                                    std::function<void()> in_flight,
                                                                    GuardCallRunners* runners) {
  using Result = std::expected<T, RuntimeError>;
  using State = GuardedCall<Result>;
  // The watch that bounds the call runs on the steady clock, so the
  // deadline is read there too.
  const auto started = std::chrono::steady_clock::now();
  const base::Deadline deadline = deadline_after(started, timeout);
  const auto executor = co_await asio::this_coro::executor;

  // A caller already on a strand (the driver is) shares it with the call.
  const asio::any_io_executor inner = call_executor(executor);
  auto state = State::make(base::strand_beside(inner), std::move(owner));
  auto job = State::run(state, std::move(call));
  // The runners start a call inline, so only a caller on their strand can
  // hand them one.
  if (runners && base::is_strand(inner)) state->ticket = runners->start(state->strand, job);
  if (!state->ticket) {
    asio::co_spawn(state->strand, std::move(job),
                   asio::bind_cancellation_slot(state->stop.slot(), [](std::exception_ptr) {}));
  }
  if (in_flight) in_flight();

  auto waiter = base::AsyncWaiter::make();
  waiter->on_cancelled([weak = std::weak_ptr<State>(state), w = waiter.get()] {
    if (auto s = weak.lock()) s->forget(w);
  });
  if (state->add_waiter(waiter)) {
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
    const bool finished = state->forget(waiter.get());
    if (!woken) {
      State::drop(state);
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (!finished) {
      if (cancel.is_triggered()) {
        State::drop(state);
        co_return std::unexpected(errors.cancelled());
      }
      // The deadline won the wake-up: let the call's strand run what it
      // already had queued (its first steps included) before ruling.
      auto settling = asio::post(state->strand, asio::use_awaitable);
      co_await std::move(settling);
      if (!state->has_finished()) {
        State::drop(state);
        co_return std::unexpected(errors.timed_out());
      }
    }
  }
  // A blocking job the call ran inline on this thread past the deadline
  // kept the watch from waking this wait in time: the call overran,
  // although it has ended (base::CallerLoop::inline_job_overran).
  if (deadline && base::CallerLoop::inline_job_overran(started, *deadline)) {
    co_return std::unexpected(errors.timed_out());
  }
  co_return state->take();
}

template asio::awaitable<std::expected<EnvReply<wire::env_pb::ResetResponse>, RuntimeError>> guard_endpoint_call(
    EndpointCall<EnvReply<wire::env_pb::ResetResponse>>, Duration, base::CancelSignal, GuardErrors,
    std::shared_ptr<void>, std::function<void()>, GuardCallRunners*);
template asio::awaitable<std::expected<EnvReply<wire::env_pb::StepResponse>, RuntimeError>> guard_endpoint_call(
    EndpointCall<EnvReply<wire::env_pb::StepResponse>>, Duration, base::CancelSignal, GuardErrors,
    std::shared_ptr<void>, std::function<void()>, GuardCallRunners*);
template asio::awaitable<std::expected<PredictReply, RuntimeError>> guard_endpoint_call(
    EndpointCall<PredictReply>, Duration, base::CancelSignal, GuardErrors, std::shared_ptr<void>, std::function<void()>,
    GuardCallRunners*);
template asio::awaitable<std::expected<BackgroundPredictOutput, RuntimeError>> guard_endpoint_call(
    EndpointCall<BackgroundPredictOutput>, Duration, base::CancelSignal, GuardErrors, std::shared_ptr<void>,
    std::function<void()>, GuardCallRunners*);

}  // namespace tavrel::runtime
