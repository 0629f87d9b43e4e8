// The scriptable fake backend that service tests build on: scripted order,
// defaults, recorded calls, delays, cancellation and the overlap counter.
#include "env/testing/fake_vector_env.h"

#include <gtest/gtest.h>

#include "base/saturating_time.h"
#include "base/timed.h"
#include "spaces/value_test_support.h"

namespace tavrel::env::testing {
namespace fake_vector_env_test {

using namespace std::chrono_literals;
using spaces::SpaceError;
using spaces::ValueTree;

// The fake holds a mutex and can't be copied or moved. Returning it works because the object is
// built directly in the caller's variable; a named local would not compile here.
FakeVectorEnv two_lanes() {
  return FakeVectorEnv(2, spaces::testing::discrete_record(3), spaces::testing::discrete_record(2),
                       ValueTree::discrete(1));
}

TEST(FakeVectorEnv, AnswersScriptedEntriesInOrderThenDefaults) {
  FakeVectorEnv env = two_lanes();
  // Three steps follow: the first takes this error, the second the scripted flags, and the third
  // finds the script empty and gets the default of two observations and zero rewards.
  env.script_step(std::unexpected(SpaceError::runtime("boom")));
  env.script_step(env.step_with({0.5, 1.0}, {true, false}, {false, true}));
  wire::JoinTiming phases;
  phases.decode_ns = 4;
  env.script_render(RenderFrame{base::SharedBytes::from_string("f")}, {}, phases);

  EXPECT_EQ(run_to_end(env.step({}, 0)).error(), SpaceError::runtime("boom"));
  const auto scripted = run_to_end(env.step({}, 0));
  ASSERT_TRUE(scripted.has_value());
  EXPECT_EQ(scripted->terminated, (std::vector<bool>{true, false}));
  const auto fallback = run_to_end(env.step({}, 0));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->observations.size(), 2u);
  EXPECT_EQ(fallback->rewards, (std::vector<double>{0.0, 0.0}));

  EXPECT_EQ(*run_to_end(env.render(std::uint32_t{1}, 3)), RenderFrame{base::SharedBytes::from_string("f")});
  // The scripted phases were written when the render ended, so they are read after it.
  EXPECT_EQ(env.phase_timings(), phases);
  EXPECT_EQ(*run_to_end(env.render(std::nullopt, 0)), RenderFrame{});

  // The failed step counts too, since calls are recorded whatever they answer.
  EXPECT_EQ(env.step_calls().size(), 3u);
  ASSERT_EQ(env.render_calls().size(), 2u);
  EXPECT_EQ(env.render_calls()[0].env_index, std::optional<std::uint32_t>{1});
  EXPECT_EQ(env.render_calls()[0].timeout_ms, 3);
}

TEST(FakeVectorEnv, StepWithLengthsShapesTheLists) {
  FakeVectorEnv env = two_lanes();
  // The lengths are independent of each other and of the lane count: 3 exceeds the two lanes and 0
  // leaves a list empty.
  const VectorStep step = env.step_with_lengths(1, 2, 3, 0);
  EXPECT_EQ(step.observations.size(), 1u);
  EXPECT_EQ(step.rewards.size(), 2u);
  EXPECT_EQ(step.terminated.size(), 3u);
  EXPECT_TRUE(step.truncated.empty());
}

TEST(FakeVectorEnv, ResetSubsetRefusesUnlessSupported) {
  FakeVectorEnv env = two_lanes();
  EXPECT_FALSE(run_to_end(env.reset_subset({1}, {}, std::nullopt, 0)).has_value());
  // The refused call never reached the operation counter.
  EXPECT_EQ(env.total_calls(), 0);

  env.support_reset_subset();
  ASSERT_TRUE(run_to_end(env.reset_subset({1}, {8}, std::nullopt, 0)).has_value());
  ASSERT_EQ(env.reset_subset_calls().size(), 1u);
  EXPECT_EQ(env.reset_subset_calls()[0].env_indices, std::vector<std::int32_t>{1});
  // Partial resets have a recording list of their own.
  EXPECT_TRUE(env.reset_calls().empty());
}

// Holds env by reference, so the fake must outlive context.run().
asio::awaitable<void> step_once(FakeVectorEnv& env) { (void)co_await env.step({}, 0); }

TEST(FakeVectorEnv, CountsOverlappingOperations) {
  FakeVectorEnv env = two_lanes();
  // The delay creates the overlap. The first step waits on its timer while the second enters,
  // making two in flight; without it, the first would finish before the second began on this
  // single thread.
  env.set_default_delay(20ms);
  asio::io_context context;
  asio::co_spawn(context, step_once(env), asio::detached);
  asio::co_spawn(context, step_once(env), asio::detached);
  context.run();
  EXPECT_EQ(env.max_concurrency(), 2);
  EXPECT_EQ(env.in_flight(), 0);
}

TEST(FakeVectorEnv, ACancelledDelayLeavesNothingInFlight) {
  FakeVectorEnv env = two_lanes();
  env.script_close(std::vector<EpisodeRecord>{}, 10s);
  // The 5 ms deadline passes long before the 10 s delay ends, so the close is cancelled in its
  // wait. It was already recorded, hence one close call, while the guard's destructor brings
  // in_flight back to 0.
  const auto outcome = run_to_end(base::with_timeout(env.close(), base::deadline_after_ms(5)));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(env.in_flight(), 0);
  EXPECT_EQ(env.max_concurrency(), 1);
  EXPECT_EQ(env.close_calls(), 1);
}

}  // namespace fake_vector_env_test
}  // namespace tavrel::env::testing
