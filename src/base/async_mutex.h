// AsyncMutex: a fair mutual-exclusion lock for coroutines.
//
// Held across awaits (an environment is driven by one request at a time,
// while the coroutine holding it waits on the blocking pool), so it must
// suspend instead of blocking a thread. Fairness: the lock goes to waiters
// strictly in arrival order; an unlock with waiters hands the lock straight
// to the oldest one, so a newcomer (even try_lock) never overtakes the line.
// Lock and unlock may happen on any thread and executor. The mutex must
// outlive its guards and waiters.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::base {

class AsyncMutex;

// Holds an AsyncMutex; unlocks it when destroyed.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard();

  // Unlocks early; the guard then holds nothing.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind everyone who asked before. A cancelled wait
  // throws operation_aborted and leaves the line without taking the lock.
  asio::awaitable<AsyncMutexGuard> lock() {
    std::shared_ptr<AsyncWaiter> waiter;
    {
      std::lock_guard lock(state_mutex_);
      if (!locked_) {
        locked_ = true;
        co_return AsyncMutexGuard(this);
      }
      waiter = AsyncWaiter::make();
      waiter->on_cancelled([this, w = waiter.get()] { forget(w); });
      waiters_.push_back(waiter);
    }
    bool granted = co_await waiter->wait();
    if (!granted) throw asio::system_error(asio::error::operation_aborted);
    co_return AsyncMutexGuard(this);  // ownership was handed over by unlock
  }

  // The lock if it is free and nobody is waiting for it.
  std::optional<AsyncMutexGuard> try_lock() {
    std::lock_guard lock(state_mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return AsyncMutexGuard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(state_mutex_);
    return locked_;
  }

  // How many coroutines are queued for the lock.
  std::size_t waiting() const {
    std::lock_guard lock(state_mutex_);
    return waiters_.size();
  }

 private:
  friend class AsyncMutexGuard;

  // Hands the lock to the oldest live waiter, or frees it.
  void unlock() {
    std::lock_guard lock(state_mutex_);
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next->claim()) return;  // stays locked: the waiter owns it now
    }
    locked_ = false;
  }

  void forget(const AsyncWaiter* waiter) {
    std::lock_guard lock(state_mutex_);
    std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }

  mutable std::mutex state_mutex_;
  bool locked_ = false;  // while waiters_ is non-empty, always true
  std::deque<std::shared_ptr<AsyncWaiter>> waiters_;
};

inline AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

inline AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

inline void AsyncMutexGuard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

}  // namespace tavrel::base
