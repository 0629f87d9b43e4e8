// ManualSleeper: a Sleeper that returns at once, moving a ManualClock on by
// the time asked for and recording every sleep, so pacing tests assert exact
// waits without waiting.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "cli/sleeper.h"

namespace tavrel::cli::testing {

class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(base::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  base::ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tavrel::cli::testing
