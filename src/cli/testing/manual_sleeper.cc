/*
 * Records each requested duration under the mutex, then advances the clock once the lock is
 * released, so the coroutine finishes without suspending.
 */
#include "cli/testing/manual_sleeper.h"

namespace tavrel::cli::testing {

asio::awaitable<void> ManualSleeper::sleep(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  clock_.advance_monotonic(duration);
  co_return;
}

std::vector<std::chrono::nanoseconds> ManualSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tavrel::cli::testing
