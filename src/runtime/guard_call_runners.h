// GuardCallRunners: parked coroutines on one strand that run a route's
// guarded calls, so that a call does not spawn a task of its own.
//
// A guarded call must be able to lose: its caller stops waiting and the
// call is asked to stop and left to end on its own. So the call cannot run
// inside its caller's coroutine; it runs as a coroutine thread of its own.
// Spawning one per call (a frame, a thread, two work counts, and a queued
// handler when it ends) would cost every step of a route that much. A runner is
// such a thread kept between calls: it runs one call to its end, then parks
// until it is handed the next. A route's calls follow one another, and the
// caller goes on from inside the ending call's runner, so two runners take
// turns; a call that was dropped keeps its runner until it ends, and a
// fresh one is spawned meanwhile, up to kMaxGuardCallRunners.
//
// Threads: start() and the runners run on the pool's strand only; stop()
// and close() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/async_waiter.h"

namespace tavrel::runtime {

// More calls at once than this (dropped calls that have not ended) are
// left to spawn a task each.
inline constexpr std::size_t kMaxGuardCallRunners = 4;

class GuardCallRunners : public std::enable_shared_from_this<GuardCallRunners> {
  struct Runner;

 public:
  // Names the job a runner was given; stop() acts only while that job runs.
  struct Ticket {
    std::shared_ptr<Runner> runner;
    std::uint64_t job = 0;
  };

  static std::shared_ptr<GuardCallRunners> make();
  ~GuardCallRunners();

  // Runs `job` on `strand`, from a handler of that strand, until its first
  // wait (or its end) before returning. The pool keeps to the strand of its
  // first call. No ticket (the job untouched) when the pool is closed, busy
  // to its bound, or serves another strand: the caller spawns the job
  // itself. `job` must not throw.
  std::optional<Ticket> start(const asio::any_io_executor& strand, asio::awaitable<void>& job);

  // Asks the ticket's job to stop (terminal cancellation), on the strand,
  // if it has not ended by then.
  static void stop(const Ticket& ticket);

  // Ends the parked runners; a runner that is busy ends with its job. Later
  // calls spawn their own tasks.
  void close();

  // The runners alive, parked or running.
  std::size_t runner_count();

 private:
  struct Runner {
    std::weak_ptr<GuardCallRunners> pool;
    asio::any_io_executor strand;
    asio::cancellation_signal stop;  // touched on the strand only
    asio::awaitable<void> job;       // handed over on the strand
    std::uint64_t jobs_started = 0;  // on the strand
    bool busy = false;               // on the strand
    bool stopped = false;            // on the strand: its job was stopped
  };
  struct Parked {
    std::shared_ptr<Runner> runner;
    std::shared_ptr<base::AsyncWaiter> waiter;
  };

  GuardCallRunners() = default;
  static asio::awaitable<void> serve(std::shared_ptr<Runner> runner);
  // False, and the runner is to end, once the pool is closed or gone.
  static bool park(const std::shared_ptr<Runner>& runner, std::shared_ptr<base::AsyncWaiter> waiter);
  void runner_ended();

  std::mutex mutex_;
  std::optional<asio::any_io_executor> strand_;  // guarded by mutex_
  std::vector<Parked> parked_;                   // guarded by mutex_
  std::size_t runners_ = 0;                      // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
};

}  // namespace tavrel::runtime
