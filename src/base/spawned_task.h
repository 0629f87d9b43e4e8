// SpawnedTask: an operation running on its own, with a handle to await it,
// bound its wait by a deadline, or cancel it.
//
// The base of `race` and `with_timeout`: the operation runs as a separate
// coroutine on a strand (a fresh one, or the waiting caller's own), so the
// caller can stop waiting for it (a deadline passed) while it goes on, and
// later either wait for its end (draining an overrun) or cancel it.
// Cancellation is asio's terminal cancellation, emitted on the operation's
// strand; an operation that ignores it simply runs to its end.
//
// Threads: the handle belongs to one coroutine at a time; the operation may
// finish on any executor thread. Destroying the handle of an unfinished
// operation cancels the operation and lets it end in the background, its
// result dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/async_waiter.h"
#include "base/caller_loop.h"
#include "base/deadline_watch.h"
#include "base/io_context_of.h"
#include "base/task_outcome.h"
#include "base/task_strand.h"

namespace tavrel::base {

template <class T>
class SpawnedTask {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Starts `operation` on a fresh strand of `executor`.
  static SpawnedTask start(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return start_on(asio::make_strand(executor), std::move(operation));
  }

  // Starts `operation` for a caller that waits for it: on the caller's own
  // strand when `executor` is one (strand_beside, task_strand.h).
  static SpawnedTask start_beside(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return start_on(strand_beside(executor), std::move(operation));
  }

  SpawnedTask(SpawnedTask&&) noexcept = default;
  SpawnedTask& operator=(SpawnedTask&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SpawnedTask(const SpawnedTask&) = delete;
  SpawnedTask& operator=(const SpawnedTask&) = delete;
  ~SpawnedTask() { abandon(); }

  // True once the operation has ended (with a value or an exception).
  bool finished() const { return state_->outcome->finished(); }

  // Waits until the operation ends (true) or `deadline` passes first (false);
  // no deadline waits for the end. The operation is looked at before the
  // timer: one that has ended, or ends without waiting on anything, by the
  // time the deadline is noticed still counts as finished. A blocking job
  // the operation ran inline on this thread past the deadline kept the
  // deadline from being noticed at all: the operation then lost, although
  // it has ended (CallerLoop::inline_job_overran).
  asio::awaitable<bool> wait_until(Deadline deadline) {
    auto state = state_;
    const auto& outcome = state->outcome;
    const auto in_time = [&] { return !deadline || !CallerLoop::inline_job_overran(state->started, *deadline); };
    auto waiter = AsyncWaiter::make();
    waiter->on_cancelled([weak = std::weak_ptr<TaskOutcome<T>>(outcome), w = waiter.get()] {
      if (auto o = weak.lock()) o->forget(w);
    });
    if (!outcome->add_waiter(waiter)) co_return in_time();
    // The io_context's watch only claims the waiter, which resumes this
    // coroutine on its own executor; an operation that wins (the usual
    // case) costs no timer of its own (deadline_watch.h).
    std::optional<DeadlineWatch::Ticket> watched;
    DeadlineWatch* watch = nullptr;
    if (deadline) {
      watch = &DeadlineWatch::of(io_context_of(co_await asio::this_coro::executor));
      watched = watch->watch(*deadline, waiter);
    }
    bool woken = co_await waiter->wait();
    if (watched) watch->forget(*watched);
    if (!woken) {
      outcome->forget(waiter.get());
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (outcome->finished()) co_return in_time();
    outcome->forget(waiter.get());
    // The timer won the wake-up. Let the operation's strand run whatever it
    // already had queued (its first steps included) before ruling.
    co_await asio::post(state->strand, asio::use_awaitable);
    co_return outcome->finished() && in_time();
  }

  // Waits for the end and returns the operation's value, rethrowing its
  // exception. Call once.
  asio::awaitable<T> join() {
    co_await wait_until(std::nullopt);
    co_return take();
  }

  // The value of a finished operation (rethrows its exception). Call once,
  // only after finished().
  T take() { return state_->outcome->take(); }

  // Asks the operation to stop (asio terminal cancellation). It still ends
  // through its normal path; join() then sees its outcome.
  void cancel() const {
    auto state = state_;
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;  // a strand
    asio::cancellation_signal signal;  // touched on the strand only
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<TaskOutcome<T>> outcome = std::make_shared<TaskOutcome<T>>();
  };

  explicit SpawnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static SpawnedTask start_on(asio::any_io_executor strand, asio::awaitable<T> operation) {
    auto state = std::make_shared<State>(std::move(strand));
    state->started = std::chrono::steady_clock::now();
    // The run holds the state: the cancellation signal bound to it must
    // outlive the operation, whatever becomes of the handle.
    asio::co_spawn(state->strand, TaskOutcome<T>::run(state->outcome, std::move(operation), state),
                   asio::bind_cancellation_slot(state->signal.slot(), [](std::exception_ptr) {}));
    return SpawnedTask(std::move(state));
  }

  void abandon() {
    if (state_ && !finished()) cancel();
  }

  std::shared_ptr<State> state_;  // null only after a move
};

}  // namespace tavrel::base
