// DeadlineWatch: the deadlines of an io_context's pending waits, served by
// one timer.
//
// A wait bounded by a deadline used to arm a timer of its own and cancel it
// when the awaited thing won, which it nearly always does. The cancel
// completes the timer's wait with operation_aborted, and running that empty
// handler woke an idle executor thread on every call; arming a timer earlier
// than the reactor's next timeout interrupts the reactor too. The watch
// keeps the pending deadlines ordered by time and one timer armed at the
// earliest of them: a deadline later than the armed one (the usual case:
// calls in a row with the same timeout) arms nothing, an earlier one re-arms,
// and forgetting a deadline never touches the timer. When the timer fires it
// claims every waiter whose deadline has passed and re-arms at the next
// pending deadline, if any; a firing whose entries were all forgotten only
// re-arms. So a run of calls that all win costs one firing per timeout
// period instead of one wake-up per call.
//
// Claiming is AsyncWaiter's: a waiter is claimed at most once, whoever else
// races for it (the awaited call's end, a cancellation token), and is
// resumed on its own coroutine's executor.
//
// Lifetime: one watch per io_context, an asio service (`of()`), so it lives
// and dies with the context. The armed timer counts as the context's work
// until it fires, even once every deadline it stood for was forgotten: an
// io_context run until it has no work left (rather than stopped, as the
// Runtime does) may so run on until that deadline. When the context shuts
// down the watch drops its waiters unclaimed, as the context drops every
// other pending handler, and arms nothing afterwards.
//
// Threads: watch() and forget() from any thread; the timer's handler runs
// on any of the context's threads and claims outside the watch's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::base {

class DeadlineWatch : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  // Names one watched deadline, for forget().
  struct Ticket {
    Clock::time_point deadline;
    std::uint64_t serial = 0;
    auto operator<=>(const Ticket&) const = default;
  };

  static inline asio::execution_context::id id;

  explicit DeadlineWatch(asio::io_context& context)
      : asio::execution_context::service(context), timer_(std::in_place, context.get_executor()) {}

  // The watch of `context`, made on first use.
  static DeadlineWatch& of(asio::io_context& context) { return asio::use_service<DeadlineWatch>(context); }

  // Claims `waiter` once `deadline` has passed, unless forgotten first.
  Ticket watch(Clock::time_point deadline, std::shared_ptr<AsyncWaiter> waiter) {
    std::lock_guard lock(mutex_);
    const Ticket ticket{deadline, ++serial_};
    if (stopped_) return ticket;
    entries_.emplace(ticket, std::move(waiter));
    if (!armed_ || deadline < *armed_) arm(deadline);
    return ticket;
  }

  // Stops watching `ticket`'s deadline; nothing when it has fired already.
  void forget(const Ticket& ticket) {
    std::unique_lock lock(mutex_);
    auto node = entries_.extract(ticket);
    lock.unlock();
    // `node` (and its reference to the waiter) is dropped outside the lock.
  }

  // How many deadlines are pending; for tests.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The time the timer is armed for, if it is; for tests.
  std::optional<Clock::time_point> armed() const {
    std::lock_guard lock(mutex_);
    return armed_;
  }

 private:
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  void shutdown() override {
    std::map<Ticket, std::shared_ptr<AsyncWaiter>> dropped;
    std::optional<Timer> timer;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      armed_.reset();
      dropped.swap(entries_);
      timer.swap(timer_);
    }
    // Dropping a waiter may destroy the coroutine suspended in it, whose
    // frame may forget its ticket: outside the lock. The timer's pending
    // wait goes to the context, which destroys it unrun as it shuts down.
  }

  // Points the timer at `at`. A wait already pending is cancelled by
  // that; its handler comes with an older generation and only claims.
  void arm(Clock::time_point at) {
    armed_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(at);
    timer_->async_wait([this, generation](const std::error_code&) { fire(generation); });
  }

  void fire(std::uint64_t generation) {
    std::vector<std::shared_ptr<AsyncWaiter>> due;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.deadline <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      if (generation == generation_) {
        armed_.reset();
        if (!entries_.empty()) arm(entries_.begin()->first.deadline);
      }
    }
    for (const auto& waiter : due) waiter->claim();
  }

  mutable std::mutex mutex_;
  std::map<Ticket, std::shared_ptr<AsyncWaiter>> entries_;  // guarded by mutex_
  std::optional<Clock::time_point> armed_;                  // guarded by mutex_
  std::uint64_t generation_ = 0;                            // guarded by mutex_
  std::uint64_t serial_ = 0;                                // guarded by mutex_
  bool stopped_ = false;                                    // guarded by mutex_
  std::optional<Timer> timer_;                              // touched under mutex_ only
};

}  // namespace tavrel::base
