// CallerTask: a task that the calling thread runs itself, on its
// CallerLoop (caller_loop.h), in one go or in timed slices; and
// block_on_caller, the one-go form.
//
// Against Runtime::block_on, whose task runs on the executor threads while
// the caller sleeps: the task's completions (gRPC's, timers', the blocking
// pool's) wake this thread directly instead of an executor thread that then
// wakes the caller, and the call's start wakes nobody. A task that the task
// spawns on its own executor (a stream's reply pump) runs on this thread
// while it runs a task of the same runtime, and on the executor threads
// otherwise.
//
// Slices: run_until() gives the thread back at a deadline while the task
// goes on on the executor threads, so a caller can look at something else
// (a pending signal) and come back; the task may even end meanwhile. The
// task keeps its own strand throughout, so its steps never overlap.
//
// Results are block_on's: kCalledFromRuntimeThread on an executor thread
// or inside a handler this thread runs for another CallerTask (the thread
// would wait for work only it can run), kShutDown when the runtime stops
// first (the task is abandoned, released with the runtime), kTaskFailed
// when the task throws.
//
// Ownership and threads: one holder, on the thread that made it; every
// member is called there. Not copyable or movable. The runtime outlives
// the handle. Dropping a started task that has not ended leaves it running
// on the executor threads; dropping one never run drops it unrun.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "base/caller_loop.h"
#include "base/exception_text.h"
#include "base/runtime.h"

namespace tavrel::base {

template <class T>
class CallerTask {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing runs before the first run() or run_until().
  CallerTask(Runtime& runtime, asio::awaitable<T> task) : runtime_(&runtime), unstarted_(std::move(task)) {}
  CallerTask(const CallerTask&) = delete;
  CallerTask& operator=(const CallerTask&) = delete;
  ~CallerTask() {
    if (cancel_pending_ && strand_ && !ended_) deliver_cancel();
  }

  // Runs the task on this thread until it ends (true) or `until` passes
  // (false: the task goes on on the executor threads until the next call).
  // The first call starts it. Once it has ended, returns true at once.
  // With a `waiter`, the thread sleeps through it for this slice (a
  // completion queue it polls meanwhile) instead of the loop's own.
  std::expected<bool, RuntimeError> run_until(Clock::time_point until, CallerLoopWaiter* waiter = nullptr) {
    auto end = slice(until, waiter);
    if (!end) return std::unexpected(end.error());
    return *end == CallerLoop::DriveEnd::kFinished;
  }

  // run_until without a deadline.
  std::expected<void, RuntimeError> run(CallerLoopWaiter* waiter = nullptr) {
    auto end = slice(std::nullopt, waiter);
    if (!end) return std::unexpected(end.error());
    return {};
  }

  // Asks the task to stop: asio's terminal cancellation, delivered on the
  // task's strand by the next run, so the task unwinds on this thread (for a
  // task not started yet, at its first wait). A handle dropped with the
  // request still pending delivers it on the executor threads.
  void cancel() {
    if (!ended_) cancel_pending_ = true;
  }

  // True once a run has seen the task end.
  bool ended() const { return ended_; }

  // Whether Runtime::run_blocking, awaited from the task's handlers while
  // this thread runs them, runs its job at once on this thread instead of
  // the blocking pool (CallerLoop::set_blocking_inline, for the slices of
  // this task only): for a caller that waits anyway and whose jobs may run
  // on it. Between slices, jobs go to the pool as usual.
  void set_blocking_inline(bool on) { blocking_inline_ = on; }

  // The task's value once ended (call once): kTaskFailed when it threw;
  // kShutDown when the runtime stopped first or no run saw it end.
  std::expected<T, RuntimeError> take() {
    if (!ended_) return std::unexpected(RuntimeError{RuntimeError::Code::kShutDown, {}});
    if (state_->error) return std::unexpected(task_failed(state_->error));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

 private:
  // Shared with the task's frame and its completion handler: a task
  // abandoned by shutdown(), or by a holder that stopped waiting, outlives
  // the handle.
  struct State {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    CallerLoop::Completion completion;
    asio::cancellation_signal cancel;  // emitted on the task's strand only
  };

  static asio::awaitable<void> run_and_record(CallerLoopExecutor loop, std::shared_ptr<State> state,
                                              asio::awaitable<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value = true;
      } else {
        T result = co_await std::move(task);
        state->value.emplace(std::move(result));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    // The loop's lock orders the writes above before the holder's reads.
    loop.loop().finish(state->completion);
  }

  static RuntimeError task_failed(const std::exception_ptr& error) {
    return RuntimeError{RuntimeError::Code::kTaskFailed, exception_text(error)};
  }

  // Starts the task in the first slice: its first step is queued on the
  // loop only while this thread drives it, so it must not be spawned
  // before driving has begun.
  void start(const CallerLoopExecutor& loop) {
    state_ = std::make_shared<State>();
    strand_.emplace(loop);
    asio::co_spawn(*strand_, run_and_record(loop, state_, std::move(*unstarted_)),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {}));
    unstarted_.reset();
  }

  void deliver_cancel() {
    cancel_pending_ = false;
    asio::post(*strand_, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

  // The loop sleeps through a slice's own waiter, and through the one it
  // had before once the slice is over.
  class SliceWaiter {
   public:
    SliceWaiter(CallerLoop& loop, CallerLoopWaiter* waiter) : loop_(waiter != nullptr ? &loop : nullptr) {
      if (loop_ == nullptr) return;
      previous_ = loop.waiter();
      loop.set_waiter(waiter);
    }
    ~SliceWaiter() {
      if (loop_ != nullptr) loop_->set_waiter(previous_);
    }
    SliceWaiter(const SliceWaiter&) = delete;
    SliceWaiter& operator=(const SliceWaiter&) = delete;

   private:
    CallerLoop* loop_;
    CallerLoopWaiter* previous_ = nullptr;
  };

  std::expected<CallerLoop::DriveEnd, RuntimeError> slice(std::optional<Clock::time_point> until,
                                                         CallerLoopWaiter* waiter) {
    if (ended_) return CallerLoop::DriveEnd::kFinished;
    if (Runtime::on_executor_thread()) {
      return std::unexpected(RuntimeError{RuntimeError::Code::kCalledFromRuntimeThread, {}});
    }
    if (!loop_) loop_.emplace(runtime_->caller_loop());
    CallerLoop& loop = loop_->loop();
    // Set before the driving begins and put back after it has been released.
    SliceWaiter slice_waiter(loop, waiter);
    if (!runtime_->begin_driving(loop)) return std::unexpected(RuntimeError{RuntimeError::Code::kShutDown, {}});
    // The loop is this thread's for every task it runs of the runtime: the
    // setting lasts for this slice only.
    if (blocking_inline_) loop.set_blocking_inline(true);
    CallerLoop::DriveEnd end = CallerLoop::DriveEnd::kStopped;
    try {
      if (unstarted_) start(*loop_);
      if (cancel_pending_) deliver_cancel();
      end = loop.drive(state_->completion, until);
    } catch (...) {
      // Only a handler that broke asio's rule of not throwing gets here;
      // the loop keeps what it had not run yet and hands it on.
      if (blocking_inline_) loop.set_blocking_inline(false);
      runtime_->end_driving(loop);
      throw;
    }
    if (blocking_inline_) loop.set_blocking_inline(false);
    runtime_->end_driving(loop);
    if (end == CallerLoop::DriveEnd::kStopped) return std::unexpected(RuntimeError{RuntimeError::Code::kShutDown, {}});
    if (end == CallerLoop::DriveEnd::kFinished) ended_ = true;
    return end;
  }

  Runtime* runtime_;
  std::optional<asio::awaitable<T>> unstarted_;
  std::optional<CallerLoopExecutor> loop_;  // this thread's loop of runtime_
  std::optional<asio::strand<CallerLoopExecutor>> strand_;
  std::shared_ptr<State> state_;
  bool cancel_pending_ = false;  // cancel() asked, not yet posted
  bool ended_ = false;
  bool blocking_inline_ = false;
};

// Runs `task` on the calling thread to its end (CallerTask::run, then take).
template <class T>
std::expected<T, RuntimeError> block_on_caller(Runtime& runtime, asio::awaitable<T> task) {
  CallerTask<T> running(runtime, std::move(task));
  if (auto ran = running.run(); !ran) return std::unexpected(ran.error());
  return running.take();
}

}  // namespace tavrel::base
