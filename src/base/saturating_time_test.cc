/*
 * Pins down the limits of the time helpers: arithmetic and conversions stop at the ends of their
 * range, and deadlines past the steady clock's range become nullopt. Tests that read the real
 * clock compare against bounds, while the exact edge is tested with a fixed `now`.
 */
#include "base/saturating_time.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace saturating_time_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingTimeTest, ArithmeticClampsInsteadOfWrapping) {
  struct Case {
    const char* what;
    std::uint64_t got;
    std::uint64_t want;
  };
  // The rows pair ordinary values with limits. For example, kMax / 2 + 1 is 2^63, and doubling it
  // gives 2^64, one past the top, which would wrap to 0.
  const Case cases[] = {
      {"add in range", saturating_add_ns(2, 3), 5},
      {"add at the top", saturating_add_ns(kMax - 1, 1), kMax},
      {"add past the top", saturating_add_ns(kMax, kMax), kMax},
      {"sub in range", saturating_sub_ns(5, 3), 2},
      {"sub below zero", saturating_sub_ns(3, 5), 0},
      {"mul in range", saturating_mul_ns(1'000, 1'000'000), 1'000'000'000},
      {"mul by zero", saturating_mul_ns(kMax, 0), 0},
      {"mul past the top", saturating_mul_ns(kMax / 2 + 1, 2), kMax},
      {"ms to ns", ms_to_ns_saturating(1'500), 1'500'000'000},
      {"ms to ns past the top", ms_to_ns_saturating(kMax), kMax},
      {"ns to ms truncates", ns_to_ms(1'999'999), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SaturatingTimeTest, DurationsToNanosecondsClamp) {
  EXPECT_EQ(to_ns_saturating(-5s), 0u);
  EXPECT_EQ(to_ns_saturating(1500ms), 1'500'000'000u);
  EXPECT_EQ(to_ns_saturating(std::chrono::hours::max()), kMax);
  EXPECT_EQ(to_ns_saturating(std::chrono::duration<double>(0.25)), 250'000'000u);
  EXPECT_EQ(to_ns_saturating(std::chrono::duration<double>(-1.0)), 0u);
  // 1e30 s is far outside the u64 range, where a plain cast from floating point is undefined, so
  // the clamp has to come before the cast.
  EXPECT_EQ(to_ns_saturating(std::chrono::duration<double>(1e30)), kMax);
  EXPECT_EQ(ns_to_duration_saturating(kMax), std::chrono::nanoseconds::max());
}

TEST(SaturatingTimeTest, DeadlineAfterTheLargestTimeoutIsNoDeadline) {
  // 2^64-1 ms (some 584 million years) must neither overflow nor fire.
  EXPECT_EQ(deadline_after_ms(kMax), std::nullopt);
  // This is 18,446,744,073,709 ms, about 1.84e19 ns. It passes the millisecond check, but exceeds
  // the clock's signed limit of about 9.22e18, so deadline_after_ns turns it down.
  EXPECT_EQ(deadline_after_ms(kMax / 1'000'000), std::nullopt) << "fits u64 ns, not the clock";
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), std::nullopt);
}

TEST(SaturatingTimeTest, OrdinaryDeadlinesLieAheadByTheTimeout) {
  // The function reads the clock between these two readings, so its deadline must lie between them
  // plus 250 ms, however slow the machine is.
  auto before = Clock::now();
  auto d = deadline_after_ms(250);
  auto after = Clock::now();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, before + 250ms);
  EXPECT_LE(*d, after + 250ms);
  // 0 is "now": callers that mean "no deadline" by 0 check it first.
  auto zero = deadline_after_ms(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_LE(*zero, Clock::now());
}

TEST(SaturatingTimeTest, DeadlineAtTheEdgeOfTheClockRange) {
  const Clock::time_point now(Clock::duration(1'000));
  // With `now` at 1,000 ns, this is exactly what is left: adding it reaches the clock's last
  // instant, and one nanosecond more gives nullopt.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Clock::rep>::max()) - 1'000;
  auto last = deadline_after_ns(now, room);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, Clock::time_point::max());
  EXPECT_EQ(deadline_after_ns(now, room + 1), std::nullopt);
}

}  // namespace saturating_time_test
}  // namespace tavrel::base
