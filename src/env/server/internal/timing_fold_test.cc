// The timing fold: the backend's own conversion time moves from user time to
// decode and encode time, saturating, and only when it fits.
#include "env/server/internal/timing_fold.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace timing_fold_test {

// Lets the ordinary rows read in milliseconds, while kMax puts the saturating rows right at the
// edge of the 64-bit range.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets only the fields that the fold reads. Without a third argument the lane skew stays absent,
// which differs from passing 0.
wire::JoinTiming phases(std::uint64_t decode, std::uint64_t encode,
                        std::optional<std::uint64_t> lane_skew = std::nullopt) {
  wire::JoinTiming p;
  p.decode_ns = decode;
  p.encode_ns = encode;
  p.lane_skew_ns = lane_skew;
  return p;
}

TEST(FoldTiming, Table) {
  struct Row {
    const char* why;
    std::uint64_t decode, user, encode;
    wire::JoinTiming backend;
    std::uint64_t want_decode, want_user, want_encode;
  };
  // Row one traced: the backend sum is 2 + 3 = 5 ms and user is 10 ms, so it fits; decode becomes
  // 1 + 2 = 3, user 10 - 5 = 5 and encode 1 + 3 = 4. In the last two rows kMax + 1 must clamp to
  // kMax. A sum that wrapped to 0 would fit any user time, so user would keep its value in the
  // sixth row and the last row would fold.
  const Row rows[] = {
      {"backend decode 2 and encode 3 inside user 10 leave user 5", 1 * kMs, 10 * kMs, 1 * kMs,
       phases(2 * kMs, 3 * kMs), 3 * kMs, 5 * kMs, 4 * kMs},
      {"user 4 cannot hold 5 of backend work: everything as measured", 1 * kMs, 4 * kMs, 1 * kMs,
       phases(2 * kMs, 3 * kMs), 1 * kMs, 4 * kMs, 1 * kMs},
      {"user exactly the backend work becomes 0", 0, 5, 0, phases(2, 3), 2, 0, 3},
      {"no backend phases change nothing", 7, 8, 9, phases(0, 0), 7, 8, 9},
      {"decode and encode saturate", kMax - 1, 10, kMax, phases(4, 6), kMax, 0, kMax},
      {"the backend sum saturates before the comparison", 0, kMax, 0, phases(kMax, 1), kMax, 0, 1},
      {"a saturated backend sum above user keeps the measurement", 0, kMax - 1, 0, phases(kMax, 1), 0,
       kMax - 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const wire::JoinTiming folded = fold_timing(row.decode, row.user, row.encode, row.backend);
    EXPECT_EQ(folded.decode_ns, row.want_decode);
    EXPECT_EQ(folded.user_ns, row.want_user);
    EXPECT_EQ(folded.encode_ns, row.want_encode);
    EXPECT_EQ(folded.queue_ns, 0u);
  }
}

TEST(FoldTiming, LaneSkewIsTheBackendsAndNothingElseIsCopied) {
  // The third 0 makes the skew present with value 0, so a fold that treated 0 as absent would fail
  // here.
  wire::JoinTiming backend = phases(0, 0, 0);
  // 99 and 77 differ from the measured values, so a copy of either backend field would show up
  // below.
  backend.user_ns = 99;
  backend.queue_ns = 77;
  const wire::JoinTiming with_skew = fold_timing(1, 2, 3, backend);
  EXPECT_EQ(with_skew.lane_skew_ns, std::optional<std::uint64_t>{0});  // present even when 0
  EXPECT_EQ(with_skew.user_ns, 2u);
  EXPECT_EQ(with_skew.queue_ns, 0u);
  EXPECT_FALSE(fold_timing(1, 2, 3, phases(0, 0)).lane_skew_ns.has_value());
}

class FinishTimingTest : public ::testing::Test {
 protected:
  FinishTimingTest() {
    auto backend = std::make_unique<testing::FakeVectorEnv>(
        1, spaces::testing::discrete_record(2), spaces::testing::discrete_record(2),
        spaces::ValueTree::discrete(0));
    // Taken before the move; the object itself stays where it is, now owned through served, so the
    // pointer holds as long as served does.
    fake = backend.get();
    served = std::make_unique<ServedEnv>(std::move(backend), wire::EnvContract{},
                                         spaces::ValidationPolicy::Warn);
  }
  testing::FakeVectorEnv* fake = nullptr;
  std::unique_ptr<ServedEnv> served;
  base::ManualClock clock;
};

TEST_F(FinishTimingTest, MeasuresEncodeFoldsAndClearsTheBackendRecord) {
  fake->phase_timings() = phases(2, 3, 11);
  // A queue time that must not reach the reply: the expected record below leaves queue_ns at its
  // default.
  fake->phase_timings().queue_ns = 5;
  const auto start = clock.monotonic_now();
  clock.advance_monotonic(std::chrono::nanoseconds(40));

  finish_timing(*served, 6, 100, start, clock);

  wire::JoinTiming want;
  // Decode is 6 + 2 = 8, user is 100 - (2 + 3) = 95, and encode is the 40 ns on the clock plus 3 =
  // 43.
  want.decode_ns = 8;
  want.user_ns = 95;
  want.encode_ns = 43;
  want.lane_skew_ns = 11;
  EXPECT_EQ(served->response_timing, want);
  // Phase timings left in the backend would be folded a second time into the next operation.
  EXPECT_EQ(fake->phase_timings(), wire::JoinTiming{});

  // What the service then takes leaves the reset state behind.
  EXPECT_EQ(served->take_response_timing(), want);
  EXPECT_EQ(served->response_timing, wire::JoinTiming{});
}

TEST_F(FinishTimingTest, AClockReadingBeforeTheStartGivesEncodeZero) {
  clock.advance_monotonic(std::chrono::seconds(1));
  const auto start = clock.monotonic_now();
  // The elapsed time is now -1 ms. Cast straight to an unsigned count it would become a huge
  // encode time instead of 0.
  clock.set_monotonic(start - std::chrono::milliseconds(1));
  finish_timing(*served, 0, 0, start, clock);
  EXPECT_EQ(served->response_timing.encode_ns, 0u);
}

}  // namespace timing_fold_test
}  // namespace tavrel::env
