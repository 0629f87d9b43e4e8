/*
 * Runs the reset and step accounting against a real EpisodeTracker and checks the episodes handed
 * back, the lane states left behind and the exact refusal texts. Step tests mostly pass hand-built
 * StepResponse values through the fixture's helper to record_step_lanes, while reset tests build
 * their own trackers for record_reset_lanes. What a step does to a lane depends on whether the
 * lane is active, pending or without an episode, so tests set that state first, with record_reset
 * or with a terminating step. Refusals are judged by comparing a snapshot from before the call
 * with one from after it.
 */
#include "env/server/internal/episode_tracker_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/shared_bytes.h"

namespace tavrel::env {
namespace episode_tracker_requests_test {

using ::testing::ElementsAre;
using wire::env_pb::EpisodeMetadata;
using wire::env_pb::StepResponse;
using wire::spaces_pb::MetaMap;
using wire::spaces_pb::MetaValue;

// One byte per flag, in lane order: {0, 1} gives the bytes 0 and 1, so lane 1 is flagged. An empty
// list gives a zero-length mask, which the length rule accepts for any lane count.
base::SharedBytes mask(std::initializer_list<int> flags) {
  std::vector<std::byte> bytes;
  for (int f : flags) bytes.push_back(static_cast<std::byte>(f));
  return base::SharedBytes::from_vector(std::move(bytes));
}

// A mask left out becomes zero-length, not a row of zeros, so it never trips the length rule and
// reads as false for every lane. For example step({1.0}, {1}) is one lane that earned 1.0 and
// terminated.
StepResponse step(std::vector<double> rewards, std::initializer_list<int> terminated = {},
                  std::initializer_list<int> truncated = {}) {
  StepResponse r;
  r.rewards = std::move(rewards);
  r.terminated_mask = mask(terminated);
  r.truncated_mask = mask(truncated);
  return r;
}

// Everything the tracker holds for lanes 0..3, to show a refused step left
// it exactly as it was.
struct Snapshot {
  // Holds copies, because active_episode returns a pointer to the tracker's own record, and a
  // later change there would show up in both snapshots and compare equal.
  std::vector<std::optional<ActiveEpisode>> active;
  std::vector<bool> pending;
  std::size_t interrupted = 0;
  std::uint64_t dropped = 0;
  // The defaulted comparison takes in every member, so a field added here is compared without
  // further work.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Sees lanes 0 to 3 only. Tests that compare snapshots must keep to those lanes, or a stray change
// would go unnoticed.
Snapshot snapshot(const EpisodeTracker& t) {
  Snapshot s;
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    const ActiveEpisode* e = t.active_episode(lane);
    s.active.push_back(e ? std::optional<ActiveEpisode>(*e) : std::nullopt);
    s.pending.push_back(t.is_pending_autoreset(lane));
  }
  // Reads the count instead of calling take_interrupted, which would empty the buffer and so
  // change the state being compared.
  s.interrupted = t.interrupted_count();
  s.dropped = t.dropped();
  return s;
}

std::vector<std::string> ids_of(const std::vector<EpisodeMetadata>& episodes) {
  std::vector<std::string> ids;
  for (const auto& e : episodes) ids.push_back(e.episode_id);
  return ids;
}

class StepAccountingTest : public ::testing::Test {
 protected:
  // Takes the ids by value so tests can pass braced lists; the span made from them has to last
  // only for this call.
  std::expected<std::vector<EpisodeMetadata>, LaneVectorError> apply(
      const StepResponse& r, std::vector<std::string> episode_ids, std::uint32_t lanes, bool next_step) {
    return record_step_lanes(tracker_, r, episode_ids, lanes, next_step);
  }

  // Declared before the tracker because the tracker is built from it; members are destroyed in
  // reverse order, so the clock also outlives the tracker.
  base::ManualClock clock_;
  base::log::LogCapture capture_;
  EpisodeTracker tracker_{clock_};
};

// Follows one lane through three steps: the first ends its episode, the second only opens the next
// one, and the third is the first to count for it.
TEST_F(StepAccountingTest, NextStepAutoresetStartsTheNextEpisodeFromTheRequestId) {
  tracker_.record_reset(0, std::int64_t{1}, "first");
  auto ended = apply(step({1.0}, {1}), {}, 1, /*next_step=*/true);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].episode_id, "first");
  EXPECT_TRUE((*ended)[0].terminated);
  EXPECT_EQ((*ended)[0].step_count, 1);
  EXPECT_EQ(tracker_.lane_state(0), LaneState::PendingAutoreset);

  // Lane 0 is pending here, so it takes "second" from position 0 of the ids. The reward has to be
  // 0, as this reply carries only the fresh observation.
  auto fresh = apply(step({0.0}), {"second"}, 1, true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->empty());
  const ActiveEpisode* episode = tracker_.active_episode(0);
  ASSERT_NE(episode, nullptr);
  EXPECT_EQ(episode->episode_id, "second");
  EXPECT_FALSE(episode->seed.has_value());
  EXPECT_EQ(episode->step_count, 0) << "the autoreset observation is no step of the new episode";
  EXPECT_FALSE(tracker_.is_pending_autoreset(0));

  // The lane is active again, so the id in the request is not used. A total of exactly 0.25 after
  // one step shows that nothing was carried over from the episode that ended with 1.0.
  ASSERT_TRUE(apply(step({0.25}), {"ignored"}, 1, true).has_value());
  EXPECT_EQ(tracker_.active_episode(0)->step_count, 1);
  EXPECT_EQ(tracker_.active_episode(0)->cumulative_reward, 0.25);
  EXPECT_EQ(tracker_.active_episode(0)->episode_id, "second");
}

TEST_F(StepAccountingTest, AutoresetWithoutAnIdForTheLaneStartsAnUnnamedEpisode) {
  tracker_.record_reset(0, std::nullopt, "a");
  tracker_.record_reset(1, std::nullopt, "b");
  // Only lane 1 terminates, so the next step finds lane 0 active and lane 1 pending. Lane 1 then
  // looks for position 1 in a list of one id and gets the empty id.
  ASSERT_TRUE(apply(step({0, 0}, {0, 1}), {}, 2, true).has_value());
  ASSERT_TRUE(apply(step({0, 0}), {"only-lane-0"}, 2, true).has_value());
  EXPECT_EQ(tracker_.active_episode(1)->episode_id, "") << "episode_ids has no position 1";
}

// Every broken autoreset rule refuses the whole step and records nothing.
TEST_F(StepAccountingTest, BrokenNextStepRulesLeaveTheTrackerUnchanged) {
  struct Case {
    const char* name;
    bool terminate_lane_0_first;  // lane 0 reset and terminated before the step under test
    StepResponse response;
    std::string message;
  };
  // The rewards 0.5, NaN and 1.0 also pin how numbers appear in the message. NaN must be refused
  // although it is neither above nor below zero. With empty rewards the lane reads as 0.0, so that
  // case gets past the reward rule and fails on the truncated flag alone.
  const Case cases[] = {
      {"reward on the autoreset step", true, step({0.5}),
       "NEXT_STEP lane 0 carried a non-zero reward (0.5) on its autoreset observation; the fresh observation "
       "after a completion must carry reward 0"},
      {"NaN reward on the autoreset step", true, step({std::nan("")}),
       "NEXT_STEP lane 0 carried a non-zero reward (NaN) on its autoreset observation; the fresh observation "
       "after a completion must carry reward 0"},
      {"whole reward written without fraction", true, step({1.0}),
       "NEXT_STEP lane 0 carried a non-zero reward (1) on its autoreset observation; the fresh observation "
       "after a completion must carry reward 0"},
      {"terminal flag on the autoreset step", true, step({0.0}, {1}),
       "NEXT_STEP lane 0 reported a terminal step where its autoreset observation was expected; after a "
       "completion the env must deliver one fresh (non-terminal) observation"},
      {"truncated flag on the autoreset step, rewards empty", true, step({}, {}, {1}),
       "NEXT_STEP lane 0 reported a terminal step where its autoreset observation was expected; after a "
       "completion the env must deliver one fresh (non-terminal) observation"},
      {"a lane never reset", false, step({0.0}),
       "NEXT_STEP lane 0 was stepped with no active episode and no pending autoreset; reset the lane before "
       "stepping it, and the env may only autoreset the step after a completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case keeps the lanes and buffered episodes of one case out of the
    // next.
    EpisodeTracker tracker(clock_);
    if (c.terminate_lane_0_first) {
      tracker.record_reset(0, std::nullopt, "ended");
      // This step terminates lane 0 under next_step and so leaves it pending, which is the state
      // the autoreset rules apply to.
      ASSERT_TRUE(record_step_lanes(tracker, step({0.0}, {1}), {}, 1, true).has_value());
    }
    // An interrupted episode waiting for the next good step must keep waiting.
    tracker.record_reset(3, std::nullopt, "cut");
    // The second reset of lane 3 moves "cut" into the interrupted buffer. Lane 3 lies outside the
    // single lane stepped below, so "kept" stays active whatever the step does.
    tracker.record_reset(3, std::nullopt, "kept");
    const Snapshot before = snapshot(tracker);

    const std::vector<std::string> ids{"new"};
    // If the buffer were drained before the lanes were checked, the interrupted count would fall
    // from 1 to 0 here and the comparison below would fail.
    auto refused = record_step_lanes(tracker, c.response, ids, 1, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    wire::EnvError error = refused.error().env_error();
    EXPECT_EQ(error.code, wire::ErrorCode::Internal);
    EXPECT_FALSE(error.is_recoverable);
    EXPECT_FALSE(error.debug_info.has_value());
    EXPECT_EQ(snapshot(tracker), before);
  }
}

// Negative zero compares equal to zero in floating point, so the rule has to compare values; a
// test of the sign or the bits would refuse this step.
TEST_F(StepAccountingTest, NegativeZeroRewardPassesTheAutoresetRule) {
  tracker_.record_reset(0, std::nullopt, "a");
  ASSERT_TRUE(apply(step({0.0}, {1}), {}, 1, true).has_value());
  EXPECT_TRUE(apply(step({-0.0}), {"b"}, 1, true).has_value());
  EXPECT_EQ(tracker_.active_episode(0)->episode_id, "b");
}

TEST_F(StepAccountingTest, OtherAutoresetModesSkipLanesWithoutAnEpisode) {
  tracker_.record_reset(0, std::nullopt, "a");
  // Lane 1 was never reset and reports 5.0. Under next_step that would refuse the whole step; here
  // the lane is passed over and only "a" is returned.
  auto ended = apply(step({1.0, 5.0}, {1, 0}), {}, 2, /*next_step=*/false);
  ASSERT_TRUE(ended.has_value());
  EXPECT_THAT(ids_of(*ended), ElementsAre("a"));
  EXPECT_EQ(tracker_.lane_state(0), LaneState::NoEpisode) << "no pending mark outside NEXT_STEP";
  EXPECT_EQ(tracker_.lane_state(1), LaneState::NoEpisode);
  EXPECT_TRUE(apply(step({0.0, 0.0}), {}, 2, false).has_value());
  EXPECT_TRUE(tracker_.is_empty());
  // The tracker's own record_step warns when a lane has no episode, so a log without that warning
  // shows the lane was skipped before that call.
  EXPECT_TRUE(capture_.with_message("Attempted to record step for env 1 with no active episode").empty())
      << "a lane without an episode is skipped, not stepped";
}

TEST_F(StepAccountingTest, InterruptedEpisodesComeFirstThenThisStepsInLaneOrder) {
  tracker_.record_reset(0, std::nullopt, "l0-old");
  tracker_.record_reset(1, std::nullopt, "l1");
  tracker_.record_reset(2, std::nullopt, "l2");
  // Resetting lane 0 again interrupts "l0-old", which then waits in the buffer for the step below.
  tracker_.record_reset(0, std::nullopt, "l0");
  // Lane 0 is truncated, lane 1 terminated and lane 2 both. With the interrupted episode at index
  // 0, lane n is found at index n + 1, so index 3 is "l2".
  auto ended = apply(step({1, 2, 3}, {0, 1, 1}, {1, 0, 1}), {}, 3, false);
  ASSERT_TRUE(ended.has_value());
  EXPECT_THAT(ids_of(*ended), ElementsAre("l0-old", "l0", "l1", "l2"));
  EXPECT_TRUE((*ended)[3].terminated && (*ended)[3].truncated) << "both flags kept on one episode";
  EXPECT_EQ((*ended)[1].cumulative_reward, 1.0);
}

TEST_F(StepAccountingTest, EmptyVectorsStepEveryActiveLaneWithZeroReward) {
  for (std::uint32_t lane = 0; lane < 4; ++lane) tracker_.record_reset(lane, std::nullopt, "");
  // Empty rewards read as 0.0 and empty masks as false, so the four lanes each gain a step and
  // none ends.
  auto ended = apply(step({}), {}, 4, true);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->empty());
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(tracker_.active_episode(lane)->step_count, 1);
    EXPECT_EQ(tracker_.active_episode(lane)->cumulative_reward, 0.0);
  }
}

TEST_F(StepAccountingTest, WrongVectorLengthsAreNamedInOrderAndRecordNothing) {
  struct Case {
    StepResponse response;
    std::string message;
  };
  const std::string tail = "; a partial per-lane vector would silently mask lanes";
  // The second case has two wrong vectors and expects rewards to be named, as it is checked first.
  // The last has a valid rewards vector, an empty mask that passes, and a mask of five, showing
  // that too long is refused like too short.
  const Case cases[] = {
      {step({1.0}), "StepResponse.rewards has length 1, which is neither empty nor the env's lane count 4" + tail},
      {step({1, 2, 3}, {1}),
       "StepResponse.rewards has length 3, which is neither empty nor the env's lane count 4" + tail},
      {step({}, {1, 0}),
       "StepResponse.terminated_mask has length 2, which is neither empty nor the env's lane count 4" + tail},
      {step({0, 0, 0, 0}, {}, {0, 0, 0, 0, 0}),
       "StepResponse.truncated_mask has length 5, which is neither empty nor the env's lane count 4" + tail},
  };
  for (std::uint32_t lane = 0; lane < 4; ++lane) tracker_.record_reset(lane, std::nullopt, "");
  const Snapshot before = snapshot(tracker_);
  for (const Case& c : cases) {
    // The length rule applies under every autoreset mode.
    for (bool next_step : {false, true}) {
      auto refused = apply(c.response, {}, 4, next_step);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.message);
    }
  }
  EXPECT_EQ(snapshot(tracker_), before);
}

TEST_F(StepAccountingTest, FinalInfoOfTheLaneGoesIntoItsEpisode) {
  tracker_.record_reset(0, std::nullopt, "solo");
  StepResponse r = step({0.0}, {0}, {1});
  MetaMap infos;
  infos.entries["score"] = MetaValue{2.0};
  r.infos = infos;
  auto ended = apply(r, {}, 1, false);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].final_info, infos) << "a single lane without final_info reports its whole infos";
}

TEST(ResetAccounting, FullResetUsesEachLanesPositionAndIgnoresExtraSeeds) {
  base::ManualClock clock;
  EpisodeTracker tracker(clock);
  const std::vector<std::int64_t> seeds{10, 11, 12, 13, 14};
  const std::vector<std::string> ids{"a", "b"};
  // Empty indices select a full reset, and the lane count of 4 sets how many lanes are recorded:
  // lane 3 gets seed 13, the seed 14 is left over, and lanes 2 and 3 have no id in the list.
  EXPECT_EQ(record_reset_lanes(tracker, {}, seeds, ids, 4), 4u);
  EXPECT_EQ(tracker.active_count(), 4u);
  EXPECT_EQ(tracker.active_episode(3)->seed, 13);
  EXPECT_EQ(tracker.active_episode(1)->episode_id, "b");
  EXPECT_EQ(tracker.active_episode(2)->episode_id, "");
  EXPECT_EQ(tracker.active_episode(4), nullptr) << "the fifth seed names no lane";

  EpisodeTracker short_seeds(clock);
  record_reset_lanes(short_seeds, {}, std::vector<std::int64_t>{5, 6}, {}, 4);
  EXPECT_EQ(short_seeds.active_episode(1)->seed, 6);
  EXPECT_FALSE(short_seeds.active_episode(2)->seed.has_value());
}

TEST(ResetAccounting, PartialResetRecordsLanesInRequestOrderWithTheirOwnPosition) {
  base::ManualClock clock;
  base::log::LogCapture capture;
  EpisodeTracker tracker(clock);
  tracker.record_reset(0, std::nullopt, "old-0");
  // Position, not lane number, picks the seed and id: lane 2 is at position 0 and gets 20 and
  // "two", lane 0 is at position 1 and gets 30 and "zero".
  const std::vector<std::uint32_t> indices{2, 0};
  EXPECT_EQ(record_reset_lanes(tracker, indices, std::vector<std::int64_t>{20, 30},
                               std::vector<std::string>{"two", "zero"}, 4),
            2u);
  EXPECT_EQ(tracker.active_episode(2)->seed, 20);
  EXPECT_EQ(tracker.active_episode(0)->seed, 30);
  EXPECT_EQ(tracker.active_episode(0)->episode_id, "zero");
  EXPECT_EQ(tracker.active_episode(1), nullptr);
  // Lane 0 still had an active episode when the partial reset reached it, so that episode is
  // interrupted rather than lost; lane 2 had none and adds nothing.
  EXPECT_THAT(ids_of(tracker.take_interrupted()), ElementsAre("old-0"));
}

}  // namespace episode_tracker_requests_test
}  // namespace tavrel::env
