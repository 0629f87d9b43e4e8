// SignalCheckLedger: the signal checks of one interruptible wait, counted,
// so that the task the wait drives can wait for a check that began after a
// point of its own (a command about to store a sign-in, see
// cli::InterruptCheckpoint).
//
// A check n begins (begin) right before the waiting thread calls
// PyErr_CheckSignals and has passed (pass) once it returned without an
// exception. A Ctrl+C that reached the process before a task read
// `begun()` has tripped Python's flag by then, so every check that begins
// later sees it: a task that waits until `passed()` is above what it read
// knows the signal was handled by a check that did not end the wait. When
// a check raises, the wait abandons the task (terminal cancellation) and
// no later check passes.
//
// wait_interruptible_with_ledger is wait_interruptible (blocking_call.h)
// with its checks entered in a ledger: its tick loop asks the operation
// whether it ended before each check, and again after a check that raised
// nothing, and the ledger reads those two asks.
//
// Threads: the counters are atomic; the waiting thread writes them, the
// task's threads read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/runtime.h"
#include "python/client/blocking_call.h"

namespace tavrel::python {

class SignalCheckLedger {
 public:
  // Marks the next check as begun; its number.
  std::uint64_t begin() { return begun_.fetch_add(1) + 1; }
  // Marks check `n` as passed.
  void pass(std::uint64_t n) { passed_.store(n); }

  std::uint64_t begun() const { return begun_.load(); }
  std::uint64_t passed() const { return passed_.load(); }

 private:
  std::atomic<std::uint64_t> begun_{0};
  std::atomic<std::uint64_t> passed_{0};
};

namespace blocking_detail {

// A RunningOperation whose waits enter the tick loop's checks in a ledger.
template <class V>
class LedgeredOperation {
 public:
  LedgeredOperation(std::shared_ptr<RunningOperation<V>> running, SignalCheckLedger& ledger)
      : running_(std::move(running)), ledger_(ledger) {}

  bool wait_until(std::chrono::steady_clock::time_point until) {
    // Asked again: the check before came back without an exception.
    if (checking_) ledger_.pass(*std::exchange(checking_, std::nullopt));
    if (running_->wait_until(until)) return true;
    checking_ = ledger_.begin();
    return false;
  }
  void wait() { running_->wait(); }
  ServiceResult<V> take() { return running_->take(); }
  void abandon() { running_->abandon(); }

 private:
  std::shared_ptr<RunningOperation<V>> running_;
  SignalCheckLedger& ledger_;
  std::optional<std::uint64_t> checking_;
};

}  // namespace blocking_detail

// wait_interruptible without a deadline, its checks entered in `ledger`.
template <class V>
WaitOutcome<V> wait_interruptible_with_ledger(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation,
                                              SignalCheckLedger& ledger) {
  blocking_detail::LedgeredOperation<V> running(
      blocking_detail::RunningOperation<V>::start(runtime, std::move(operation)), ledger);
  return blocking_detail::wait_ticking<V>(running, ClientTimeout{},
                                          [](blocking_detail::LedgeredOperation<V>& started) { started.abandon(); });
}

}  // namespace tavrel::python
