// TaskOutcome: where an operation that runs as a coroutine of its own leaves
// its end (a value or an exception) for whoever waits for it.
//
// Spawned tasks, guarded calls and the runtime's background predict all run
// an operation apart from the coroutine that waits for it; they differ in
// what else may end the wait (a deadline, a token) and in what dropping the
// handle does, not in how the end is kept. That part lives here once.
//
// Threads: any thread may look at or wait for the outcome; `run` settles it
// once, on whatever thread the operation ends on, and then wakes every
// waiter outside the lock.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::base {

template <class T>
class TaskOutcome {
 public:
  // Runs `operation` to its end, keeps what it ended with and wakes the
  // waiters. Spawn it; the coroutine keeps the outcome alive, and
  // `keep_alive` with it: whatever the spawn refers to for as long as the
  // operation runs (a cancellation signal bound to it, for one).
  static asio::awaitable<void> run(std::shared_ptr<TaskOutcome> outcome, asio::awaitable<T> operation,
                                   [[maybe_unused]] std::shared_ptr<const void> keep_alive = nullptr) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(operation));
    } catch (...) {
      error = std::current_exception();
    }
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
    {
      std::lock_guard lock(outcome->mutex_);
      outcome->value_ = std::move(value);
      outcome->error_ = error;
      outcome->finished_ = true;
      waiters.swap(outcome->waiters_);
    }
    for (auto& w : waiters) w->claim();
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Registers `waiter` to be claimed at the end. False, and nothing
  // registered, when the operation has already ended.
  bool add_waiter(std::shared_ptr<AsyncWaiter> waiter) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    waiters_.push_back(std::move(waiter));
    return true;
  }

  // Drops a waiter that stopped waiting (woken by something else, or its
  // wait cancelled).
  void forget(const AsyncWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }

  // The value of an ended operation; rethrows its exception. Once, only
  // after finished().
  T take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;                               // guarded by mutex_
  std::optional<T> value_;                              // guarded by mutex_
  std::exception_ptr error_;                            // guarded by mutex_
  std::vector<std::shared_ptr<AsyncWaiter>> waiters_;  // guarded by mutex_
};

}  // namespace tavrel::base
