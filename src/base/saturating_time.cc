// Deadlines on the steady clock, clamped to the clock's range.
#include "base/saturating_time.h"

#include <limits>

namespace tavrel::base {

std::optional<std::chrono::steady_clock::time_point> deadline_after_ns(
    std::chrono::steady_clock::time_point now, std::uint64_t ns) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  static_assert(std::is_same_v<Clock::period, std::nano>, "steady_clock ticks in nanoseconds");
  const Rep since_epoch = now.time_since_epoch().count();
  // Room left before the clock's largest instant, computed without overflow
  // for either sign of `since_epoch`.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) -
                    static_cast<std::uint64_t>(since_epoch);
  if (ns > room || ns > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) return std::nullopt;
  return now + Clock::duration(static_cast<Rep>(ns));
}

std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(std::uint64_t ms) {
  if (ms > kMaxNanos / 1'000'000) return std::nullopt;  // beyond any steady clock
  return deadline_after_ns(std::chrono::steady_clock::now(), ms * 1'000'000);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds d) {
  return deadline_after_ns(std::chrono::steady_clock::now(), to_ns_saturating(d));
}

}  // namespace tavrel::base
