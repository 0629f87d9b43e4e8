/*
 * Implements the system sleeper as one function-local static object, without state, that forwards
 * to base::sleep_for.
 */
#include "cli/sleeper.h"

#include "base/timed.h"

namespace tavrel::cli {

namespace {

class SystemSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override { co_await base::sleep_for(duration); }
};

}  // namespace

Sleeper& system_sleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace tavrel::cli
