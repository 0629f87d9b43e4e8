// Conformance checks under the three policies, the once-per-(kind, path)
// warnings and their place in the reply's infos.
#include "env/server/internal/conformance.h"

#include <memory>

#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace conformance_test {

using spaces::ValidationPolicy;
using spaces::ValueTree;
namespace st = spaces::testing;

// Runs conformance_check on small Box and Dict spaces under the Warn, Strict and Off policies,
// then checks how add_conformance_warnings writes the collected warnings into a reply's infos.
// served_with builds the environment, and the value helpers below each break one rule of its
// spaces. Two pieces of state matter throughout: the warnings vector, which belongs to the caller
// and receives new entries, and served->warned, which stays with the environment and suppresses
// repeats.
constexpr const char* kAboveAt3 = "$: Box value at element 3 out of bounds: above high bound";

// Observations: Box float32 [4] in [0, 1]. Actions: Box float32 [2] in
// [-1, 1]. Dict observations for the path cases: {"pos": Box [2] in [0, 1]}.
std::unique_ptr<ServedEnv> served_with(ValidationPolicy policy, bool dict_observation = false) {
  spaces::SpaceSpec observation =
      st::box_record({4}, spaces::DType::Float32, spaces::UniformBounds{0.0, 1.0});
  if (dict_observation) {
    observation = st::dict_record(
        {{"pos", st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{0.0, 1.0})}});
  }
  auto backend = std::make_unique<testing::FakeVectorEnv>(
      1, std::move(observation), st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0}),
      ValueTree::discrete(0));
  // The policy is passed explicitly, so each test fixes its own.
  return std::make_unique<ServedEnv>(std::move(backend), wire::EnvContract{}, policy);
}

// The shape [4] fits and only element 3 is wrong: 2.0 lies above the high bound 1.0, while 0.0 and
// 1.0 sit exactly on the bounds and are accepted.
ValueTree observation_above_at_3() { return ValueTree::tensor(st::f32_tensor({0.0, 0.5, 1.0, 2.0})); }
// The shape [2] fits the action space; 3.0 at element 0 exceeds the high bound 1.0.
ValueTree action_above_at_0() { return ValueTree::tensor(st::f32_tensor({3.0, 0.0})); }
// Both elements lie within [0, 1], so the shape is the only fault: [2] where observations need
// [4]. Checked as an action, this value would fit.
ValueTree wrong_shape() { return ValueTree::tensor(st::f32_tensor({0.5, 0.5})); }

TEST(ConformanceWarn, ASoftViolationWarnsOncePerKindAndPath) {
  auto served = served_with(ValidationPolicy::Warn);
  std::vector<ConformanceWarning> warnings;

  // A soft violation under Warn still returns success; the finding is reported only through the
  // vector.
  ASSERT_TRUE(conformance_check(*served, observation_above_at_3(), "observation", warnings).has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], (ConformanceWarning{"observation", "$", kAboveAt3}));

  // Another lane or a later request: the pair is known, nothing new.
  std::vector<ConformanceWarning> later;
  ASSERT_TRUE(conformance_check(*served, observation_above_at_3(), "observation", later).has_value());
  EXPECT_TRUE(later.empty());

  // The same path under the other label is a new pair, checked against the
  // action space.
  ASSERT_TRUE(conformance_check(*served, action_above_at_0(), "action", later).has_value());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], (ConformanceWarning{"action", "$",
                                          "$: Box value at element 0 out of bounds: above high bound"}));
  // The set holds label and path without the detail text, so a different element out of bounds at
  // the same path would count as already known.
  EXPECT_EQ(served->warned, (std::set<WarnedKey>{{"action", "$"}, {"observation", "$"}}));
}

TEST(ConformanceWarn, AnotherPathIsANewWarning) {
  auto served = served_with(ValidationPolicy::Warn, /*dict_observation=*/true);
  // Marks the root path as already warned, so the check below proves that a known "$" does not
  // silence its child "$.pos".
  served->warned.emplace("observation", "$");
  ValueTree value = ValueTree::dict({});
  // Element 1 is -1.0, below the low bound 0.0, which also covers the low side that the other
  // cases leave out.
  value.as_dict()->emplace("pos", ValueTree::tensor(st::f32_tensor({0.5, -1.0})));
  std::vector<ConformanceWarning> warnings;
  ASSERT_TRUE(conformance_check(*served, value, "observation", warnings).has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].path, "$.pos");
  EXPECT_EQ(warnings[0].detail, "$.pos: Box value at element 1 out of bounds: below low bound");
}

TEST(ConformanceWarn, AHardViolationFailsAndRecordsNothing) {
  auto served = served_with(ValidationPolicy::Warn);
  std::vector<ConformanceWarning> warnings;
  auto result = conformance_check(*served, wrong_shape(), "observation", warnings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, wire::ErrorCode::Internal);
  EXPECT_EQ(result.error().message, "$: shape mismatch: expected [4], got [2]");
  EXPECT_TRUE(warnings.empty());
  // A failed check leaves the pair unrecorded, so a later soft violation at the same path can
  // still give its first warning.
  EXPECT_TRUE(served->warned.empty());
}

TEST(ConformanceStrict, ObservationIsInternalAndActionIsInvalidAction) {
  auto served = served_with(ValidationPolicy::Strict);
  std::vector<ConformanceWarning> warnings;

  auto observation = conformance_check(*served, observation_above_at_3(), "observation", warnings);
  ASSERT_FALSE(observation.has_value());
  // The same kind of bounds violation gets a different error by label: a bad observation is the
  // backend's fault and not recoverable, while a bad action below is the client's and recoverable.
  EXPECT_EQ(observation.error(),
            (wire::EnvError{wire::ErrorCode::Internal, kAboveAt3, false, std::nullopt}));

  auto action = conformance_check(*served, action_above_at_0(), "action", warnings);
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error(),
            (wire::EnvError{wire::ErrorCode::InvalidAction,
                            "$: Box value at element 0 out of bounds: above high bound", true,
                            std::nullopt}));
  // Under Strict the finding travels in the error alone; nothing is added to the vector or to the
  // warned set.
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(served->warned.empty());
}

TEST(ConformanceOff, ASoftViolationPassesSilentlyButAWrongShapeFails) {
  auto served = served_with(ValidationPolicy::Off);
  std::vector<ConformanceWarning> warnings;
  // The value that warns under Warn and fails under Strict passes here without a trace.
  EXPECT_TRUE(conformance_check(*served, observation_above_at_3(), "observation", warnings).has_value());
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(served->warned.empty());

  // One element where the action space needs two. Off silences bounds findings only; a shape
  // mismatch still fails, with the same code and recoverable flag as a Strict action error.
  auto action = conformance_check(*served, ValueTree::tensor(st::f32_tensor({0.0})), "action", warnings);
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().code, wire::ErrorCode::InvalidAction);
  EXPECT_TRUE(action.error().is_recoverable);
  EXPECT_EQ(action.error().message, "$: shape mismatch: expected [2], got [1]");
}

TEST(ConformanceCheck, OnlyTheExactLabelActionUsesTheActionSpace) {
  // "Action" is not "action": checked against the observation space
  // ([4]), where a two-element value has the wrong shape.
  auto served = served_with(ValidationPolicy::Warn);
  std::vector<ConformanceWarning> warnings;
  // Two zeros would be a valid action, so the failure can only come from the observation space.
  // The error code follows the same exact match: Internal, not InvalidAction.
  auto result = conformance_check(*served, ValueTree::tensor(st::f32_tensor({0.0, 0.0})), "Action", warnings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, wire::ErrorCode::Internal);
  EXPECT_FALSE(result.error().is_recoverable);
}

// Builds the expected infos entry for one warning: a map with the text fields kind, path and
// detail, where kind is the label given to the check.
wire::InfoValue warning_entry(const char* kind, const char* path, const char* detail) {
  return wire::InfoValue(wire::InfoMap{{"kind", wire::InfoValue(std::string(kind))},
                                       {"path", wire::InfoValue(std::string(path))},
                                       {"detail", wire::InfoValue(std::string(detail))}});
}

TEST(AddConformanceWarnings, NoWarningsLeaveTheInfosExactlyAsTheyAre) {
  std::optional<wire::InfoMap> absent;
  // With nothing to report, an absent map must stay absent instead of becoming an empty one, which
  // would change the reply.
  add_conformance_warnings(absent, {});
  EXPECT_FALSE(absent.has_value());

  const wire::InfoMap backend_own{{std::string(kConformanceWarningKey), wire::InfoValue(std::string("mine"))}};
  std::optional<wire::InfoMap> infos = backend_own;
  // A value the backend itself stored under the warning key survives as long as there are no
  // warnings to write.
  add_conformance_warnings(infos, {});
  EXPECT_EQ(infos, backend_own);
}

TEST(AddConformanceWarnings, NewWarningsReplaceTheKeyInCheckOrder) {
  std::optional<wire::InfoMap> infos = wire::InfoMap{
      {std::string(kConformanceWarningKey), wire::InfoValue(std::string("mine"))},
      {"score", wire::InfoValue(1.5)}};
  // The backend's "mine" is overwritten, not merged, while the unrelated "score" stays. The list
  // keeps the order of the vector, here action before observation.
  add_conformance_warnings(infos, {{"action", "$", "$: a"}, {"observation", "$[1]", "$[1]: b"}});
  const wire::InfoMap want{
      {std::string(kConformanceWarningKey),
       wire::InfoValue(wire::InfoList{warning_entry("action", "$", "$: a"),
                                      warning_entry("observation", "$[1]", "$[1]: b")})},
      {"score", wire::InfoValue(1.5)}};
  EXPECT_EQ(infos, want);
}

TEST(AddConformanceWarnings, AnAbsentMapIsCreated) {
  std::optional<wire::InfoMap> infos;
  add_conformance_warnings(infos, {{"observation", "$", kAboveAt3}});
  const wire::InfoMap want{{std::string(kConformanceWarningKey),
                            wire::InfoValue(wire::InfoList{warning_entry("observation", "$", kAboveAt3)})}};
  EXPECT_EQ(infos, want);
}

}  // namespace conformance_test
}  // namespace tavrel::env
