// Duration conversions: the wire timeout's clamp, the unclamped log sum,
// deadlines and the message text.
#include "runtime/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace duration_test {

// Checks the duration conversions at the points where a 64-bit result runs out. Tables and single
// assertions feed seconds and nanoseconds into each conversion and compare exact values, so an
// off-by-one in a clamp or a wrapped product shows up. The two constants below are the unsigned
// and signed 64-bit limits from which the extreme inputs are built.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

TEST(TimeoutMs, IsMillisecondsClampedToTheSignedRange) {
  struct Case {
    Duration d;
    std::uint64_t expected;
    const char* why;
  };
  // The signed maximum ends in 807, so dividing it by 1000 leaves 807 ms over: with 807'000'000 ns
  // the sum lands exactly on the maximum, and with 808'000'000 ns it is one more and gets cut.
  const std::vector<Case> cases = {
      {{300, 0}, 300'000, "whole seconds"},
      {{1, 500'000'000}, 1'500, "a half second"},
      {{0, 999'999}, 0, "below a millisecond rounds down"},
      {{0, 250'000'000}, 250, "milliseconds only"},
      {{kI64Max / 1000, 807'000'000}, kI64Max, "exactly the signed maximum"},
      {{kI64Max / 1000, 808'000'000}, kI64Max, "one past it clamps"},
      {{kU64Max, 999'999'999}, kI64Max, "the widest duration clamps, no wrap"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_ms(c.d), c.expected) << c.why;
}

TEST(TimeoutMs, UnclampedSumKeepsWhatTheClampCuts) {
  const unsigned __int128 widest = timeout_ms_unclamped({kU64Max, 999'999'999});
  // The cast comes before the multiplication; in 64 bits the expected value itself would wrap.
  EXPECT_EQ(widest, static_cast<unsigned __int128>(kU64Max) * 1000 + 999);
  EXPECT_EQ(timeout_ms_unclamped({300, 0}), 300'000u);
}

TEST(DeadlineAfter, IsNowPlusTheDurationOrNoneWhenBeyondTheClock) {
  const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1'000));
  EXPECT_EQ(deadline_after(now, {5, 250}), now + std::chrono::seconds(5) + std::chrono::nanoseconds(250));
  EXPECT_EQ(deadline_after(now, {kU64Max, 0}), std::nullopt) << "a sum that does not fit means no deadline";
  // 9.3e18 ns still fits an unsigned 64-bit count but exceeds 2^63, about 9.22e18, so this case
  // reaches the clock's limit without any saturation.
  EXPECT_EQ(deadline_after(now, {9'300'000'000, 0}), std::nullopt) << "past the clock's range";
  EXPECT_EQ(duration_ns_saturating({kU64Max, 0}), kU64Max);
  EXPECT_EQ(duration_ns_saturating({2, 5}), 2'000'000'005u);
}

TEST(FormatDuration, UsesTheLargestWholeUnitAndAnExactFraction) {
  struct Case {
    Duration d;
    std::string expected;
  };
  // Zero seconds take the path that formats the nanoseconds alone, hence "0ns"; from one second
  // up, the fraction is cut from a text such as "1.5s" and put behind the seconds.
  const std::vector<Case> cases = {
      {{300, 0}, "300s"},
      {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'500'000}, "1.5ms"},
      {{0, 20'000}, "20\u00b5s"},
      {{0, 7}, "7ns"},
      {{0, 0}, "0ns"},
      {{1, 1}, "1.000000001s"},
      // Beyond a signed nanosecond count: the seconds still print exactly.
      {{kU64Max, 500'000'000}, "18446744073709551615.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.expected);
}

}  // namespace duration_test
}  // namespace tavrel::runtime
