// Join reply timing: elapsed time never negative and never wrapping, and the
// phase record built from three durations.
#include "wire/join_timing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrel::wire {
namespace join_timing_test {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ElapsedNs, IsZeroForAStartNotBeforeNow) {
  EXPECT_EQ(elapsed_ns(steady_clock::now() + 1h), 0u);
  EXPECT_EQ(elapsed_ns(steady_clock::time_point::max()), 0u);
}

TEST(ElapsedNs, CountsFromAPastStartWithoutOverflowing) {
  EXPECT_GE(elapsed_ns(steady_clock::now() - 5ms), 5'000'000u);
  // Further back than a signed nanosecond count can span from now.
  EXPECT_GT(elapsed_ns(steady_clock::time_point::min()), std::uint64_t{1} << 63);
}

TEST(JoinTimingFromDurations, SetsTheThreePhasesOnly) {
  const JoinTiming timing = join_timing_from_durations(1500ms, 2s + 7ns, 0ns);
  EXPECT_EQ(timing.decode_ns, 1'500'000'000u);
  EXPECT_EQ(timing.user_ns, 2'000'000'007u);
  EXPECT_EQ(timing.encode_ns, 0u);
  EXPECT_FALSE(timing.lane_skew_ns.has_value());
  EXPECT_EQ(timing.queue_ns, 0u);
  EXPECT_EQ(join_timing_from_durations(-1ns, 0ns, 0ns).decode_ns, 0u) << "a negative duration is no time";
}

}  // namespace join_timing_test
}  // namespace tavrel::wire
