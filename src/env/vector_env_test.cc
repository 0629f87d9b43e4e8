// The backend interface: the default per-lane reset and the rule that turns
// a backend failure into the EnvError of a reply.
#include "env/vector_env.h"

#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "env/vector_env_error.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace vector_env_test {

using spaces::SpaceError;
using spaces::ValueTree;
using testing::FakeVectorEnv;
using testing::run_to_end;

// Four lanes let the tests name a true subset, such as 1 and 3, and script a single lane's
// observation apart from the rest.
FakeVectorEnv four_lanes() {
  return FakeVectorEnv(4, spaces::testing::discrete_record(3), spaces::testing::discrete_record(2),
                       ValueTree::discrete(0));
}

TEST(DefaultResetSubset, RefusesChosenLanesWithoutTouchingTheBackend) {
  FakeVectorEnv env = four_lanes();
  auto result = run_to_end(env.reset_subset({1, 3}, {5}, std::nullopt, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, spaces::SpaceErrorKind::Runtime);
  EXPECT_EQ(result.error().text,
            "partial reset of sub-envs [1, 3] is not supported by this environment. Per-lane reset "
            "is only available for an env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP "
            "autoreset (the env resets done lanes itself), run with num_envs == 1, or ensure all "
            "lanes terminate on the same step so the whole vector resets together.");
  // The total covers the fake's operations together, so a refusal that first tried a reset would
  // show up here even though its error text was right.
  EXPECT_EQ(env.total_calls(), 0);

  // What the client then receives.
  const wire::EnvError sent = space_error_to_env_error(result.error());
  // Runtime is the kind that maps to Internal, so the client is told that retrying with other
  // input will not help.
  EXPECT_EQ(sent.code, wire::ErrorCode::Internal);
  EXPECT_FALSE(sent.is_recoverable);
  EXPECT_EQ(sent.message, result.error().text);
}

TEST(DefaultResetSubset, KeepsRequestOrderAndSingleLanes) {
  // The descending list would come out as [1, 3] if the message sorted its lanes; a list of one
  // checks that no separator is added.
  EXPECT_NE(partial_reset_unsupported_message({3, 1}).find("sub-envs [3, 1] is not"), std::string::npos);
  EXPECT_NE(partial_reset_unsupported_message({0}).find("sub-envs [0] is not"), std::string::npos);
}

TEST(DefaultResetSubset, EmptyLaneListIsAWholeReset) {
  FakeVectorEnv env = four_lanes();
  // The scripted result differs from the fake's default in its infos and in lane 2's observation,
  // so a result built anew instead of passed through would fail the comparison.
  VectorReset scripted = env.default_reset();
  scripted.infos = wire::InfoMap{{"k", wire::InfoValue(std::int64_t{1})}};
  scripted.observations[2] = ValueTree::discrete(2);
  env.script_reset(scripted);
  const wire::InfoMap options{{"difficulty", wire::InfoValue(std::string("hard"))}};

  // Two seeds for four lanes: the default body does not match the count against num_envs but hands
  // the list on as it came.
  auto result = run_to_end(env.reset_subset({}, {7, 9}, options, 250));

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->infos, scripted.infos);
  ASSERT_EQ(result->observations.size(), 4u);
  EXPECT_EQ(*result->observations[2].as_discrete(), 2);
  // The recorded call proves that each argument reached reset in its own place; reset_subset takes
  // the indices first, while reset takes them third.
  const auto calls = env.reset_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].seeds, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(calls[0].options, options);
  EXPECT_TRUE(calls[0].env_indices.empty());
  EXPECT_EQ(calls[0].timeout_ms, 250);
}

TEST(DefaultResetSubset, EmptyLaneListPassesABackendFailureOn) {
  FakeVectorEnv env = four_lanes();
  // An invalid-value error is used because the default body's own refusal is of the runtime kind,
  // so the two failures cannot be confused.
  env.script_reset(std::unexpected(SpaceError::invalid_value("bad seed")));
  auto result = run_to_end(env.reset_subset({}, {}, std::nullopt, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SpaceError::invalid_value("bad seed"));
}

TEST(SpaceErrorToEnvError, MapsKindsAndKeepsTheBareMessage) {
  struct Row {
    SpaceError error;
    wire::ErrorCode code;
    bool recoverable;
  };
  // One row for each kind, with both non-runtime kinds expected to share a code and differ only in
  // their text.
  const Row rows[] = {
      {SpaceError::runtime("env crashed"), wire::ErrorCode::Internal, false},
      {SpaceError::invalid_value("action 7 out of range"), wire::ErrorCode::InvalidAction, true},
      {SpaceError::invalid_space("no such space"), wire::ErrorCode::InvalidAction, true},
  };
  for (const Row& row : rows) {
    // The trace uses the display form, which names the kind, so a failing row can be told from the
    // others.
    SCOPED_TRACE(row.error.message());
    const wire::EnvError sent = space_error_to_env_error(row.error);
    EXPECT_EQ(sent.code, row.code);
    EXPECT_EQ(sent.is_recoverable, row.recoverable);
    // The bare text, never the display form with its "runtime error: " prefix.
    EXPECT_EQ(sent.message, row.error.text);
    EXPECT_FALSE(sent.debug_info.has_value());
  }
}

}  // namespace vector_env_test
}  // namespace tavrel::env
