/*
 * Runs the lane checks against a real episode tracker whose lanes stand in different states. The
 * fixture prepares that tracker before each test, and the tests vary rewards, masks and the
 * NEXT_STEP switch. Lane 2 is the one whose result matters, since it alone owes an autoreset
 * observation. The last test builds its own tracker because it needs no lanes.
 */
#include "env/server/internal/lane_vectors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "base/clock.h"

namespace tavrel::env {
namespace lane_vectors_test {

// Lanes 0 and 1 active, lane 2 owing its autoreset observation, lane 3 never reset.
class LaneVectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_.record_reset(0, std::nullopt, "");
    tracker_.record_reset(1, std::nullopt, "");
    tracker_.mark_autoreset_pending(2);
  }
  // Declared before the tracker because members are initialised in declaration order and the
  // tracker is constructed from this clock.
  base::ManualClock clock_;
  EpisodeTracker tracker_{clock_};
};

TEST_F(LaneVectorsTest, TheFirstFailingLaneIsReported) {
  // Lanes 0 and 1 carry rewards but are active and pass. Lane 2 ends the loop with 0.5, so lane 3,
  // which has no episode, is not reached.
  const std::vector<double> rewards{3.0, 1.0, 0.5, 0.0};
  auto result = check_lane_vectors(rewards, {}, {}, 4, /*next_step=*/true, tracker_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LaneVectorError::Kind::RewardOnAutoreset);
  EXPECT_EQ(result.error().message(),
            "NEXT_STEP lane 2 carried a non-zero reward (0.5) on its autoreset observation; the fresh "
            "observation after a completion must carry reward 0");
}

TEST_F(LaneVectorsTest, NextStepRulesAreOffForOtherModes) {
  const std::vector<double> rewards{0.0, 0.0, 0.5, 0.0};
  const std::vector<std::byte> done{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{1}};
  // With next_step true the same input would fail at lane 2, which is marked done.
  EXPECT_TRUE(check_lane_vectors(rewards, done, {}, 4, /*next_step=*/false, tracker_).has_value());
}

TEST_F(LaneVectorsTest, AnyNonZeroMaskByteCountsAsDone) {
  const std::vector<std::byte> done{std::byte{0}, std::byte{0}, std::byte{0x80}, std::byte{0}};
  // Terminated is left empty, so the failure must come from the truncated mask.
  auto result = check_lane_vectors({}, {}, done, 4, true, tracker_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LaneVectorError::Kind::TerminalAutoreset);
  EXPECT_EQ(result.error().lane, 2u);
}

TEST_F(LaneVectorsTest, InfiniteRewardIsWrittenAsInf) {
  const std::vector<double> rewards{0.0, 0.0, std::numeric_limits<double>::infinity(), 0.0};
  auto result = check_lane_vectors(rewards, {}, {}, 4, true, tracker_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("non-zero reward (inf)"), std::string::npos);
}

TEST(LaneVectors, NoLanesPassesEvenUnderNextStep) {
  base::ManualClock clock;
  EpisodeTracker tracker(clock);
  // Empty vectors match zero lanes and the lane loop has no iterations.
  EXPECT_TRUE(check_lane_vectors({}, {}, {}, 0, true, tracker).has_value());
}

}  // namespace lane_vectors_test
}  // namespace tavrel::env
