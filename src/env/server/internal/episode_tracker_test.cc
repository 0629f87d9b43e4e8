/*
 * Checks the tracker on its own: how resets, steps and completions move a lane between no episode,
 * active and pending, and what record each finished episode yields. A manual clock makes the
 * timestamps exact, and a log capture lets tests check the level, target and text of messages.
 * Episodes leave the tracker by completion, which returns them at once, or by interruption, which
 * buffers them until take_interrupted or complete_all_episodes hands them out. The edge cases are
 * the full buffer, clocks out of range and a step count at its maximum.
 */
#include "env/server/internal/episode_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_capture.h"

namespace tavrel::env {
namespace episode_tracker_test {

using base::log::Level;
using wire::env_pb::EpisodeMetadata;
using wire::spaces_pb::MetaMap;
using wire::spaces_pb::MetaValue;

// Must match the logged text exactly, since the tests look the warning up by its whole message.
constexpr std::string_view kOverflowMessage =
    "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped before they could be "
    "delivered (a client looping Reset without Step grows this buffer); their accounting is lost";

class EpisodeTrackerTest : public ::testing::Test {
 protected:
  // Wall readings one second apart, so every stamp tells when it was taken.
  void set_seconds(std::int64_t s) { clock_.set_wall({s, 0}); }

  // Comes before the tracker, which is constructed from it and reads the time through it, so
  // set_seconds affects stamps taken after the tracker exists.
  base::ManualClock clock_;
  base::log::LogCapture capture_;
  EpisodeTracker tracker_{clock_};
};

TEST_F(EpisodeTrackerTest, ResetStartsAnEpisodeThatStepsAccumulate) {
  set_seconds(10);
  tracker_.record_reset(3, std::int64_t{7}, "ep-a");
  tracker_.record_step(3, 0.5);
  tracker_.record_step(3, -2.0);

  const ActiveEpisode* episode = tracker_.active_episode(3);
  ASSERT_NE(episode, nullptr);
  // Comparing the whole record also catches fields that should not have changed. The rewards 0.5
  // and -2.0 add up to -1.5 without rounding, so exact equality holds, and the start stamp is 10 s
  // in nanoseconds.
  EXPECT_EQ(*episode, (ActiveEpisode{.seed = 7,
                                     .episode_id = "ep-a",
                                     .step_count = 2,
                                     .cumulative_reward = -1.5,
                                     .start_timestamp_ns = 10'000'000'000,
                                     .env_index = 3}));
  EXPECT_EQ(tracker_.lane_state(3), LaneState::Active);
  EXPECT_EQ(tracker_.lane_state(0), LaneState::NoEpisode);
}

TEST_F(EpisodeTrackerTest, CompleteEpisodeReturnsTheRecordAndForgetsTheLane) {
  set_seconds(1);
  tracker_.record_reset(0, std::int64_t{0}, "ep");
  tracker_.record_step(0, 1.0);
  set_seconds(2);
  MetaMap info;
  info.entries["score"] = MetaValue{std::int64_t{3}};

  // Sets both flags to show that neither one suppresses the other, and passes the info that must
  // come back in the record.
  auto done = tracker_.complete_episode(0, /*terminated=*/true, /*truncated=*/true, info);
  ASSERT_TRUE(done.has_value());
  EpisodeMetadata expected;
  expected.episode_id = "ep";
  expected.seed = 0;  // a zero seed is still a seed
  expected.env_index = 0;
  expected.step_count = 1;
  expected.cumulative_reward = 1.0;
  expected.terminated = true;
  expected.truncated = true;
  expected.start_timestamp_ns = 1'000'000'000;
  expected.end_timestamp_ns = 2'000'000'000;
  expected.final_info = info;
  EXPECT_EQ(*done, expected);
  EXPECT_EQ(tracker_.lane_state(0), LaneState::NoEpisode);
  // Completing removes the active episode, so a second call on the same lane returns nothing
  // instead of reporting the episode twice.
  EXPECT_FALSE(tracker_.complete_episode(0, true, false, info).has_value()) << "nothing left to complete";
}

TEST_F(EpisodeTrackerTest, ResetOverAnActiveEpisodeInterruptsItAsTruncated) {
  set_seconds(1);
  tracker_.record_reset(0, std::nullopt, "first");
  tracker_.record_step(0, 2.5);
  set_seconds(5);
  // The clock stands at 5 s now, and that becomes the end stamp of "first": an interrupted episode
  // ends when the new one starts, not when it is later collected.
  tracker_.record_reset(0, std::int64_t{9}, "second");

  auto debug = capture_.with_message("Episode first for env 0 interrupted by a new episode; completing as truncated");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, Level::Debug);
  EXPECT_EQ(debug[0].target, kEpisodeLogTarget);

  std::vector<EpisodeMetadata> interrupted = tracker_.take_interrupted();
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].episode_id, "first");
  EXPECT_FALSE(interrupted[0].seed.has_value());
  EXPECT_EQ(interrupted[0].step_count, 1);
  EXPECT_EQ(interrupted[0].cumulative_reward, 2.5);
  EXPECT_FALSE(interrupted[0].terminated);
  EXPECT_TRUE(interrupted[0].truncated);
  EXPECT_EQ(interrupted[0].start_timestamp_ns, 1'000'000'000);
  EXPECT_EQ(interrupted[0].end_timestamp_ns, 5'000'000'000);
  EXPECT_FALSE(interrupted[0].final_info.has_value());

  EXPECT_TRUE(tracker_.take_interrupted().empty()) << "handed out once";
  ASSERT_NE(tracker_.active_episode(0), nullptr);
  EXPECT_EQ(tracker_.active_episode(0)->episode_id, "second");
  EXPECT_EQ(tracker_.active_episode(0)->step_count, 0);
}

TEST_F(EpisodeTrackerTest, InterruptedBufferKeepsTheNewestHundredAndWarnsOnceAboutTheRest) {
  // The first reset interrupts nothing, so 102 resets produce 101 interrupted episodes. With room
  // for 100, "ep-1" is dropped and "ep-2" to "ep-101" remain.
  for (int i = 1; i <= 102; ++i) tracker_.record_reset(0, std::nullopt, "ep-" + std::to_string(i));
  EXPECT_EQ(tracker_.interrupted_count(), EpisodeTracker::kInterruptedCap);
  EXPECT_EQ(tracker_.dropped(), 1u);

  std::vector<EpisodeMetadata> interrupted = tracker_.take_interrupted();
  ASSERT_EQ(interrupted.size(), 100u);
  EXPECT_EQ(interrupted.front().episode_id, "ep-2") << "the first episode is the one lost";
  EXPECT_EQ(interrupted.back().episode_id, "ep-101") << "ep-102 is still active";

  // One warning covers the whole overflow, with the number lost in its "dropped" field. The empty
  // take further down must not add a second.
  auto warnings = capture_.with_message(kOverflowMessage);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::Warn);
  EXPECT_EQ(warnings[0].target, kEpisodeLogTarget);
  EXPECT_EQ(warnings[0].field("dropped"), "1");
  EXPECT_EQ(warnings[0].field("cap"), "100");

  EXPECT_TRUE(tracker_.take_interrupted().empty());
  EXPECT_EQ(capture_.with_message(kOverflowMessage).size(), 1u) << "the counter restarted at 0";
}

// Resetting the dropped counter must not depend on the warning being written, or a quiet log
// setting would let old losses be counted again.
TEST(EpisodeTrackerFiltered, DroppedCountRestartsEvenWhenTheWarningIsFilteredOut) {
  // The filter does not belong to the tracker, so the old one is put back at the end; otherwise
  // later tests would run with logging off. The checks between are EXPECTs, which carry on after a
  // failure and still reach the restore.
  const base::log::Filter saved = base::log::active_filter();
  base::log::set_filter(base::log::Filter::parse("off"));
  base::ManualClock clock;
  EpisodeTracker tracker(clock);
  // 103 resets interrupt 102 episodes, two more than the buffer holds.
  for (int i = 0; i < 103; ++i) tracker.record_reset(0, std::nullopt, "");
  EXPECT_EQ(tracker.dropped(), 2u);
  tracker.take_interrupted();
  EXPECT_EQ(tracker.dropped(), 0u);
  base::log::set_filter(saved);
}

TEST_F(EpisodeTrackerTest, StepOnALaneWithoutAnEpisodeOnlyWarns) {
  // No earlier reset for lane 4, so the reward has no episode to go to. The step must not create
  // one, which the empty tracker confirms.
  tracker_.record_step(4, 1.0);
  auto warnings = capture_.with_message("Attempted to record step for env 4 with no active episode");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::Warn);
  EXPECT_EQ(warnings[0].target, kEpisodeLogTarget);
  EXPECT_TRUE(tracker_.is_empty());
}

TEST_F(EpisodeTrackerTest, ResetClearsAPendingAutoreset) {
  tracker_.mark_autoreset_pending(1);
  EXPECT_EQ(tracker_.lane_state(1), LaneState::PendingAutoreset);
  // A reset opens the new episode itself. A pending mark left over would remain beside the active
  // episode and could be taken for a due autoreset once that episode ended.
  tracker_.record_reset(1, std::nullopt, "fresh");
  EXPECT_FALSE(tracker_.is_pending_autoreset(1));
  EXPECT_EQ(tracker_.lane_state(1), LaneState::Active);
}

TEST_F(EpisodeTrackerTest, ActiveIsReportedBeforePending) {
  tracker_.record_reset(2, std::nullopt, "");
  // Puts an active episode and a pending mark on the same lane to fix which one lane_state
  // reports.
  tracker_.mark_autoreset_pending(2);
  EXPECT_EQ(tracker_.lane_state(2), LaneState::Active);
}

TEST_F(EpisodeTrackerTest, CompleteAllReturnsInterruptedFirstThenActiveInLaneOrder) {
  tracker_.record_reset(0, std::nullopt, "old");
  tracker_.record_reset(0, std::nullopt, "new");
  // Lane 5 is reset before lane 2, so the expected "two", "five" shows the result follows lane
  // numbers and not the order of resets.
  tracker_.record_reset(5, std::nullopt, "five");
  tracker_.record_reset(2, std::nullopt, "two");
  tracker_.mark_autoreset_pending(7);

  std::vector<EpisodeMetadata> all = tracker_.complete_all_episodes("client close");
  std::vector<std::string> ids;
  for (const auto& e : all) {
    ids.push_back(e.episode_id);
    EXPECT_FALSE(e.terminated);
    EXPECT_TRUE(e.truncated);
    EXPECT_FALSE(e.final_info.has_value());
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("old", "new", "two", "five"));
  EXPECT_TRUE(tracker_.is_empty()) << "pending marks are cleared too";

  // Lanes 0, 2 and 5 make the 3; "old" is returned as well but was already interrupted.
  auto info = capture_.with_message("Completing all 3 active episodes: client close");
  ASSERT_EQ(info.size(), 1u) << "interrupted episodes are not counted";
  EXPECT_EQ(info[0].level, Level::Info);
  EXPECT_EQ(info[0].target, kEpisodeLogTarget);
}

TEST_F(EpisodeTrackerTest, CompleteAllOnAnEmptyTrackerStillLogs) {
  EXPECT_TRUE(tracker_.complete_all_episodes("session ended").empty());
  EXPECT_EQ(capture_.with_message("Completing all 0 active episodes: session ended").size(), 1u);
}

TEST_F(EpisodeTrackerTest, TimestampsClampForClocksBefore1970AndFarAhead) {
  // Five seconds before the epoch would be a negative stamp, so the start is held at 0.
  clock_.set_wall({-5, 0});
  tracker_.record_reset(0, std::nullopt, "");
  // This many seconds cannot be expressed in 64-bit nanoseconds, so the end stamp has to stop at
  // the maximum rather than overflow.
  clock_.set_wall({std::numeric_limits<std::int64_t>::max(), 0});
  auto done = tracker_.complete_episode(0, false, true, std::nullopt);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->start_timestamp_ns, 0);
  EXPECT_EQ(done->end_timestamp_ns, std::numeric_limits<std::int64_t>::max());
}

TEST_F(EpisodeTrackerTest, StepCountSaturatesInsteadOfWrapping) {
  tracker_.record_reset(0, std::nullopt, "");
  // 2^63 steps cannot be run here: start the count just below the top.
  auto* episode = const_cast<ActiveEpisode*>(tracker_.active_episode(0));
  // From one below the maximum, the first step reaches it and the second must leave it there.
  // Plain addition would overflow a signed integer, which is undefined behaviour.
  episode->step_count = std::numeric_limits<std::int64_t>::max() - 1;
  tracker_.record_step(0, 0.0);
  tracker_.record_step(0, 0.0);
  EXPECT_EQ(tracker_.active_episode(0)->step_count, std::numeric_limits<std::int64_t>::max());
}

}  // namespace episode_tracker_test
}  // namespace tavrel::env
