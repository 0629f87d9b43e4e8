// RemoteEnv driving the real environment service around a native
// four-lane NEXT_STEP backend over loopback.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_end_to_end_test {

using testing::CountdownEnv;
using testing::ServedRemoteFixture;

// Drives a handle through reset, steps and close against a served backend, and keeps its own
// per-lane tally to check the ids and step counts that come back. Each step reply feeds the tally
// with the ids it names and the episodes it completes, and close supplies the episodes still open.
// At the end the tally has to account for all steps taken. Two shorter tests cover a rendered
// frame and a shutdown requested by the client.
class RemoteEnvEndToEndTest : public ServedRemoteFixture {};

TEST_F(RemoteEnvEndToEndTest, TwentyEpisodesKeepTheirIdsAndStepCounts) {
  RemoteEnv remote = connected();
  ASSERT_EQ(remote.num_envs(), kLanes);
  ASSERT_EQ(remote.contract().autoreset_mode, wire::kAutoresetNextStep);
  auto reset = run(remote.reset(std::nullopt, {}, {}, 0));
  ASSERT_TRUE(reset.has_value()) << reset.error().message();

  std::vector<std::set<std::string>> sent(kLanes);
  std::vector<std::uint64_t> counted(kLanes, 0);      // steps the service counted into episodes
  std::vector<std::uint64_t> autoresets(kLanes, 0);   // steps that began a new episode
  std::vector<bool> just_completed(kLanes, false);
  std::uint64_t steps = 0;
  std::size_t episodes = 0;
  while (episodes < 20) {
    // Turns a backend that stops finishing episodes into a failure instead of an endless loop.
    ASSERT_LT(steps, 1000u) << "episodes stopped completing";
    std::vector<spaces::ValueTree> actions(kLanes, spaces::ValueTree::discrete(1));
    auto step = run(remote.step(std::move(actions), 0));
    ASSERT_TRUE(step.has_value()) << step.error().message();
    ++steps;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      sent[lane].insert(step->episode_ids[lane]);
      // Reads the flag left by the previous step, so it has to run before the loop over completed
      // episodes sets it again. In the other order, the step that ends an episode would itself be
      // counted as an autoreset.
      if (just_completed[lane]) ++autoresets[lane];
      just_completed[lane] = false;
    }
    for (const EpisodeRecord& episode : step->completed_episodes) {
      const auto lane = static_cast<std::size_t>(episode.env_index);
      ASSERT_LT(lane, kLanes);
      // The episode ends under the id this very step named for its lane.
      EXPECT_EQ(episode.episode_id, step->episode_ids[lane]);
      EXPECT_TRUE(sent[lane].contains(episode.episode_id));
      EXPECT_TRUE(episode.terminated);
      EXPECT_EQ(episode.step_count, CountdownEnv::episode_length(lane));
      EXPECT_DOUBLE_EQ(episode.cumulative_reward, static_cast<double>(CountdownEnv::episode_length(lane)));
      // When step returns, the handle already holds the lane's next id, while the step result
      // still names the episode that ended.
      EXPECT_NE(remote.episode_ids()[lane], episode.episode_id) << "the next episode needs a new id";
      counted[lane] += episode.step_count;
      just_completed[lane] = true;
      ++episodes;
    }
  }

  auto finals = run(remote.close());
  ASSERT_TRUE(finals.has_value()) << finals.error().message();
  // Episodes cut off by close arrive as truncated, and their steps have to join the tally or the
  // sums below would fall short.
  for (const EpisodeRecord& episode : *finals) {
    const auto lane = static_cast<std::size_t>(episode.env_index);
    ASSERT_LT(lane, kLanes);
    EXPECT_EQ(episode.episode_id, remote.episode_ids()[lane]);
    EXPECT_TRUE(episode.truncated);
    counted[lane] += episode.step_count;
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    // Under NEXT_STEP the step after an ending begins the new episode and is not counted into it.
    // With episodes of 3 steps, 7 steps give 3 + 3 counted and 1 autoreset, and the lane has sent
    // 2 ids.
    EXPECT_EQ(counted[lane] + autoresets[lane], steps) << "lane " << lane;
    // one id per episode begun on the lane: the reset's and one per autoreset
    EXPECT_EQ(sent[lane].size(), autoresets[lane] + 1) << "lane " << lane;
  }
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
}

TEST_F(RemoteEnvEndToEndTest, RenderReturnsTheBackendsFrame) {
  RemoteEnv remote = connected();
  auto frame = run(remote.render(1, 0));
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  // The outer layer reports whether the call failed, the inner one whether there was a frame at
  // all.
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->chars(), "frame");
}

TEST_F(RemoteEnvEndToEndTest, AcceptedShutdownStopsTheServeCall) {
  RemoteEnv remote = connected();
  ASSERT_TRUE(run(remote.reset(std::nullopt, {}, {}, 0)).has_value());
  auto accepted = run(remote.shutdown("test over"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(lifecycle_.shutdown_requested());
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
}

}  // namespace remote_env_end_to_end_test
}  // namespace tavrel::env
