// The single-lane adaptation: how one environment answers as a one-lane
// vector.
#include "env/single_env.h"

#include <memory>

#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace single_env_test {

using spaces::SpaceError;
using spaces::ValueTree;
using testing::run_to_end;

// Records what the adaptation passes down and answers as scripted.
class RecordingSingleEnv final : public SingleEnv {
 public:
  const spaces::SpaceSpec& observation_space() const override { return observation_space_; }
  const spaces::SpaceSpec& action_space() const override { return action_space_; }
  // Hands out the public phases member itself, so a test can compare addresses through the
  // adapter.
  wire::JoinTiming& phase_timings() override { return phases; }

  asio::awaitable<BackendResult<SingleReset>> reset(std::optional<std::uint64_t> seed,
                                                    std::optional<wire::InfoMap> options,
                                                    std::int64_t timeout_ms) override {
    // Seeds and actions accumulate over calls, one entry per call, while options, render index and
    // timeout hold just the latest call's value.
    reset_seeds.push_back(seed);
    last_options = std::move(options);
    last_timeout_ms = timeout_ms;
    // Returns a copy of the member, so a result set once answers repeated resets until the test
    // assigns another; nothing is consumed as a script would be.
    co_return reset_result;
  }
  asio::awaitable<BackendResult<SingleStep>> step(std::optional<ValueTree> action,
                                                  std::int64_t timeout_ms) override {
    step_actions.push_back(std::move(action));
    last_timeout_ms = timeout_ms;
    co_return step_result;
  }
  asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                     std::int64_t timeout_ms) override {
    render_index = env_index;
    last_timeout_ms = timeout_ms;
    co_return render_result;
  }
  asio::awaitable<BackendResult<void>> close() override {
    // Counted before the answer, so a close scripted to fail still shows up here.
    ++closes;
    co_return close_result;
  }

  BackendResult<SingleReset> reset_result = SingleReset{};
  BackendResult<SingleStep> step_result = SingleStep{};
  BackendResult<RenderFrame> render_result = RenderFrame{};
  BackendResult<void> close_result{};
  std::vector<std::optional<std::uint64_t>> reset_seeds;
  std::vector<std::optional<ValueTree>> step_actions;
  std::optional<wire::InfoMap> last_options;
  std::optional<std::uint32_t> render_index;
  // Starts at -1, a value that no test passes as a timeout, so it can't be mistaken for a recorded
  // 0.
  std::int64_t last_timeout_ms = -1;
  int closes = 0;
  wire::JoinTiming phases;

 private:
  spaces::SpaceSpec observation_space_ = spaces::testing::discrete_record(5);
  spaces::SpaceSpec action_space_ = spaces::testing::discrete_record(2);
};

// Puts a RecordingSingleEnv behind a SingleLaneEnv. Tests script and inspect through single and
// make their calls through lane. GoogleTest builds a new fixture for each test, so recordings
// start out empty.
class SingleLaneTest : public ::testing::Test {
 protected:
  SingleLaneTest() {
    auto owned = std::make_unique<RecordingSingleEnv>();
    // The raw pointer has to be taken before the move below empties owned. The lane then owns the
    // backend, so single must not be used once lane is gone.
    single = owned.get();
    lane = std::make_unique<SingleLaneEnv>(std::move(owned));
  }
  RecordingSingleEnv* single = nullptr;
  std::unique_ptr<SingleLaneEnv> lane;
};

TEST_F(SingleLaneTest, IsOneLaneWithTheSingleBackendsSpacesAndTimings) {
  EXPECT_EQ(lane->num_envs(), 1u);
  // Spaces and timings are compared by address: an equal copy inside the adapter would fail, and
  // timings written through the lane must land in the backend's own object.
  EXPECT_EQ(&lane->observation_space(), &single->observation_space());
  EXPECT_EQ(&lane->action_space(), &single->action_space());
  EXPECT_EQ(&lane->phase_timings(), &single->phases);
}

TEST_F(SingleLaneTest, ResetPassesOnlyTheFirstSeed) {
  // Traced: {7, 9} passes 7 and drops 9, {} passes no seed, and {0} passes 0. The last row keeps a
  // real seed of zero apart from an absent one.
  struct Row {
    std::vector<std::uint64_t> seeds;
    std::optional<std::uint64_t> passed;
  };
  const Row rows[] = {{{7, 9}, 7}, {{}, std::nullopt}, {{0}, 0}};
  for (const Row& row : rows) {
    // The rows share one backend, so clearing here makes the size check count this row's call
    // alone and puts its seed at index 0.
    single->reset_seeds.clear();
    ASSERT_TRUE(run_to_end(lane->reset(row.seeds, std::nullopt, {}, 0)).has_value());
    ASSERT_EQ(single->reset_seeds.size(), 1u);
    EXPECT_EQ(single->reset_seeds[0], row.passed);
  }
}

TEST_F(SingleLaneTest, ResetForwardsOptionsAndTimeoutAndIgnoresLanes) {
  const wire::InfoMap options{{"level", wire::InfoValue(std::int64_t{3})}};
  // Index 5 lies outside a one-lane vector, yet the reset succeeds, which shows that the lane
  // indices are not checked. The seed, options and timeout of 40 still go through.
  ASSERT_TRUE(run_to_end(lane->reset({1}, options, {0, 5}, 40)).has_value());
  EXPECT_EQ(single->last_options, options);
  EXPECT_EQ(single->last_timeout_ms, 40);
}

TEST_F(SingleLaneTest, ResetResultBecomesOneEntryListsOrEmptyOnes) {
  const wire::InfoMap info{{"x", wire::InfoValue(true)}};
  // The three values are infos, observation and episode id. Infos stay an optional map, while the
  // observation and the id are each wrapped in a list of one.
  single->reset_result = SingleReset{info, ValueTree::discrete(4), std::string("ep-1")};
  auto full = run_to_end(lane->reset({}, std::nullopt, {}, 0));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->infos, info);
  ASSERT_EQ(full->observations.size(), 1u);
  EXPECT_EQ(*full->observations[0].as_discrete(), 4);
  EXPECT_EQ(full->episode_ids, std::vector<std::string>{"ep-1"});

  // With all three unset, infos stay absent and the lists come back empty, rather than holding one
  // blank entry.
  single->reset_result = SingleReset{};
  auto bare = run_to_end(lane->reset({}, std::nullopt, {}, 0));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->infos.has_value());
  EXPECT_TRUE(bare->observations.empty());
  EXPECT_TRUE(bare->episode_ids.empty());
}

TEST_F(SingleLaneTest, StepPassesTheFirstActionOrNone) {
  // The two actions differ, 1 then 0, so the check below can tell which one was passed down. The
  // surplus action is dropped without an error.
  std::vector<ValueTree> two;
  two.push_back(ValueTree::discrete(1));
  two.push_back(ValueTree::discrete(0));
  ASSERT_TRUE(run_to_end(lane->step(std::move(two), 12)).has_value());
  ASSERT_TRUE(run_to_end(lane->step({}, 0)).has_value());
  ASSERT_EQ(single->step_actions.size(), 2u);
  ASSERT_TRUE(single->step_actions[0].has_value());
  EXPECT_EQ(*single->step_actions[0]->as_discrete(), 1);
  // An empty action list reaches the backend as no action at all, not as a default value.
  EXPECT_FALSE(single->step_actions[1].has_value());
}

TEST_F(SingleLaneTest, StepResultBecomesOneLane) {
  // In order: infos, observation, reward, terminated, truncated. The two flags differ, so swapping
  // them would fail the checks below.
  single->step_result = SingleStep{wire::InfoMap{}, ValueTree::discrete(2), 0.5, true, false};
  auto step = run_to_end(lane->step({}, 0));
  ASSERT_TRUE(step.has_value());
  // An empty map that is present must stay present: an unset optional does not compare equal to
  // it.
  EXPECT_EQ(step->infos, wire::InfoMap{});
  ASSERT_EQ(step->observations.size(), 1u);
  EXPECT_EQ(step->rewards, std::vector<double>{0.5});
  EXPECT_EQ(step->terminated, std::vector<bool>{true});
  EXPECT_EQ(step->truncated, std::vector<bool>{false});
  EXPECT_TRUE(step->completed_episodes.empty());
  EXPECT_TRUE(step->episode_ids.empty());
}

TEST_F(SingleLaneTest, StepWithoutObservationYieldsAnEmptyListNotAFailure) {
  // The reward and flags are still there without an observation, so a caller can't take the length
  // of observations as the lane count: here it is 0 beside one reward.
  single->step_result = SingleStep{std::nullopt, std::nullopt, 1.0, false, true};
  auto step = run_to_end(lane->step({}, 0));
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->observations.empty());
  EXPECT_EQ(step->rewards.size(), 1u);
}

TEST_F(SingleLaneTest, RenderIsForwardedUnchanged) {
  const auto frame = base::SharedBytes::from_string("png-bytes");
  single->render_result = RenderFrame{frame};
  auto rendered = run_to_end(lane->render(std::uint32_t{0}, 9));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered, RenderFrame{frame});
  // Index 0 is passed on as given, even though a single lane leaves nothing to choose.
  EXPECT_EQ(single->render_index, std::optional<std::uint32_t>{0});
  EXPECT_EQ(single->last_timeout_ms, 9);

  ASSERT_TRUE(run_to_end(lane->render(std::nullopt, 0)).has_value());
  // render_index still held 0 from the call above, so finding it empty proves that the absent
  // index was itself forwarded.
  EXPECT_FALSE(single->render_index.has_value());
}

TEST_F(SingleLaneTest, CloseYieldsNoFinalEpisodes) {
  auto closed = run_to_end(lane->close());
  ASSERT_TRUE(closed.has_value());
  // The single backend's close carries no value, so success turns into an empty episode list.
  EXPECT_TRUE(closed->empty());
  EXPECT_EQ(single->closes, 1);
}

TEST_F(SingleLaneTest, FailuresOfTheSingleBackendPassUnchanged) {
  const SpaceError failure = SpaceError::runtime("python raised");
  single->reset_result = std::unexpected(failure);
  // Step gets a different kind and text from the others, so an adapter that replaced errors with
  // one general failure would be caught.
  single->step_result = std::unexpected(SpaceError::invalid_value("bad action"));
  single->render_result = std::unexpected(failure);
  single->close_result = std::unexpected(failure);
  EXPECT_EQ(run_to_end(lane->reset({}, std::nullopt, {}, 0)).error(), failure);
  EXPECT_EQ(run_to_end(lane->step({}, 0)).error(), SpaceError::invalid_value("bad action"));
  EXPECT_EQ(run_to_end(lane->render(std::nullopt, 0)).error(), failure);
  EXPECT_EQ(run_to_end(lane->close()).error(), failure);
}

TEST_F(SingleLaneTest, PartialResetIsRefusedByTheDefault) {
  auto result = run_to_end(lane->reset_subset({0}, {}, std::nullopt, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, spaces::SpaceErrorKind::Runtime);
  EXPECT_EQ(result.error().text, partial_reset_unsupported_message({0}));
  // The refusal comes before the backend is touched: no full reset is run in place of the partial
  // one.
  EXPECT_TRUE(single->reset_seeds.empty());
}

}  // namespace single_env_test
}  // namespace tavrel::env
