/*
 * Checks the clock conversions at the edges of their integer ranges, then the two clocks
 * themselves. The conversions are fed hand-built readings, so each clamp is reached exactly. The
 * manual clock is driven through its setters and read back through the same conversions, while the
 * system clock can only be held to loose bounds.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrel::base {
namespace clock_test {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

TEST(UnixNanosSaturating, ClampsBeforeTheEpochAndPastTheSignedRange) {
  struct Case {
    WallTime wall;
    std::int64_t expected;
    const char* why;
  };
  // The signed limit, 2^63 - 1 ns, is 9'223'372'036 s plus 854'775'807 ns. The rows near it go one
  // below, onto and one past that point, then overflow through the seconds alone.
  const Case cases[] = {
      {{0, 0}, 0, "the epoch itself"},
      {{1, 5}, 1'000'000'005, "seconds and nanoseconds add up"},
      {{-1, 999'999'999}, 0, "a hair before 1970"},
      {{std::numeric_limits<std::int64_t>::min(), 0}, 0, "the earliest reading"},
      {{9'223'372'036, 854'775'806}, kMaxI64 - 1, "one below the limit is kept"},
      {{9'223'372'036, 854'775'807}, kMaxI64, "reaching the limit"},
      {{9'223'372'036, 854'775'808}, kMaxI64, "the nanosecond part pushes past the limit"},
      {{9'223'372'037, 0}, kMaxI64, "the seconds part alone overflows"},
      {{kMaxI64, 999'999'999}, kMaxI64, "centuries ahead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_nanos_saturating(c.wall), c.expected) << c.why;
  }
}

TEST(ElapsedNsBetween, NeverNegativeAndNeverWraps) {
  const SteadyTime lowest(SteadyDuration::min());
  const SteadyTime highest(SteadyDuration::max());
  const SteadyTime at_5(SteadyDuration(5));
  const SteadyTime at_12(SteadyDuration(12));
  EXPECT_EQ(elapsed_ns_between(at_5, at_12), 7u);
  EXPECT_EQ(elapsed_ns_between(at_12, at_5), 0u) << "a reading before the start counts as 0";
  EXPECT_EQ(elapsed_ns_between(at_5, at_5), 0u);
  // The widest possible span, 2^64 - 1 ticks, fills the unsigned result exactly; a signed
  // subtraction would overflow here.
  EXPECT_EQ(elapsed_ns_between(lowest, highest), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(elapsed_ns_between(highest, lowest), 0u);
}

TEST(ManualClock, ReportsWhatItIsSetToAndAdvancesWithinRange) {
  ManualClock clock;
  EXPECT_EQ(clock.wall_now(), (WallTime{0, 0}));
  // One day before the epoch, which the conversion clamps to 0.
  clock.set_wall({-86'400, 0});
  EXPECT_EQ(unix_nanos_now(clock), 0) << "a wall clock set before 1970";
  clock.set_wall({1'700'000'000, 42});
  EXPECT_EQ(unix_nanos_now(clock), 1'700'000'000'000'000'042);

  // Taken before the advance, so the 3 ms are measured as a difference and do not depend on where
  // the clock starts.
  const SteadyTime start = clock.monotonic_now();
  clock.advance_monotonic(std::chrono::milliseconds(3));
  EXPECT_EQ(elapsed_ns_between(start, clock.monotonic_now()), 3'000'000u);

  // One tick short of the maximum, so the hour added next is sure to overflow; the block after it
  // mirrors this at the minimum.
  clock.set_monotonic(SteadyTime(SteadyDuration::max() - SteadyDuration(1)));
  clock.advance_monotonic(std::chrono::hours(1));
  EXPECT_EQ(clock.monotonic_now(), SteadyTime(SteadyDuration::max())) << "clamped at the top";
  clock.set_monotonic(SteadyTime(SteadyDuration::min() + SteadyDuration(1)));
  clock.advance_monotonic(-std::chrono::hours(1));
  EXPECT_EQ(clock.monotonic_now(), SteadyTime(SteadyDuration::min())) << "clamped at the bottom";
}

TEST(SystemClock, ReadsTheRealClocks) {
  const Clock& clock = system_clock();
  // Compares addresses: repeated calls must return the same object.
  EXPECT_EQ(&clock, &system_clock());
  // Any machine running this was set after 2020.
  EXPECT_GT(unix_nanos_now(clock), std::int64_t{1'577'836'800} * 1'000'000'000);
  const SteadyTime a = clock.monotonic_now();
  const SteadyTime b = clock.monotonic_now();
  // Equality is allowed because two reads in a row may fall on the same tick.
  EXPECT_LE(a, b);
}

}  // namespace clock_test
}  // namespace tavrel::base
