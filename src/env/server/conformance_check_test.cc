// The policy-level conformance check that every backend host calls with its
// own set of warned pairs.
#include "env/server/conformance_check.h"

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace conformance_check_test {

using spaces::ValidationPolicy;
using spaces::ValueTree;
namespace st = spaces::testing;

// Box float32 [2] in [-1, 1].
spaces::SpaceSpec unit_box() {
  // The tests below lean on these bounds: 3.0 and 2.0 break the high one, -4.0 breaks the low one
  // and 0.0 passes.
  return st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

TEST(ConformanceCheckOverload, APairIsWarnedOncePerSetWhateverTheLaterMessage) {
  std::set<WarnedKey> warned;
  std::vector<ConformanceWarning> first;
  ASSERT_TRUE(conformance_check(ValidationPolicy::Warn, warned, unit_box(),
                                ValueTree::tensor(st::f32_tensor({3.0, 0.0})), kActionLabel, first));
  std::vector<ConformanceWarning> second;
  // The violation has moved to element 1 and the other bound, so its message would differ from the
  // first. The pair is still ("action", "$"), and that alone decides whether a warning is due.
  ASSERT_TRUE(conformance_check(ValidationPolicy::Warn, warned, unit_box(),
                                ValueTree::tensor(st::f32_tensor({0.0, -4.0})), kActionLabel, second));
  // Asserted rather than expected, because the next line indexes the vector.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ConformanceWarning{"action", "$", "$: Box value at element 0 out of bounds: above high bound"}));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(warned, (std::set<WarnedKey>{{"action", "$"}}));

  // Another host keeps a set of its own and reports the pair again.
  std::set<WarnedKey> other;
  std::vector<ConformanceWarning> third;
  ASSERT_TRUE(conformance_check(ValidationPolicy::Warn, other, unit_box(),
                                ValueTree::tensor(st::f32_tensor({0.0, -4.0})), kActionLabel, third));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].detail, "$: Box value at element 1 out of bounds: below low bound");
}

TEST(ConformanceCheckOverload, RejectionsByPolicyAndLabel) {
  struct Row {
    const char* why;
    ValidationPolicy policy;
    ValueTree value;
    std::string_view label;
    wire::EnvError want;
  };
  // Off drops the bounds check but not the check of the value's kind, so a discrete value for a
  // box still fails. The expected code goes with the label: InvalidAction for the action, Internal
  // for the observation.
  const Row rows[] = {
      {"Off still refuses another kind of value", ValidationPolicy::Off, ValueTree::discrete(1), kActionLabel,
       {wire::ErrorCode::InvalidAction, "$: expected Box value", true, std::nullopt}},
      {"Strict refuses a bounds violation of an observation", ValidationPolicy::Strict,
       ValueTree::tensor(st::f32_tensor({0.0, 2.0})), kObservationLabel,
       {wire::ErrorCode::Internal, "$: Box value at element 1 out of bounds: above high bound", false,
        std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Fresh containers for each row keep the emptiness checks below independent of the rows
    // before.
    std::set<WarnedKey> warned;
    std::vector<ConformanceWarning> warnings;
    auto result = conformance_check(row.policy, warned, unit_box(), row.value, row.label, warnings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.want);
    // A refusal travels in the error alone. The pair is not recorded either, so a refused value
    // does not use up the one warning its pair may give.
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(warned.empty());
  }
}

// Uses the same out-of-bounds 3.0 that gives a warning under Warn. The pair must stay out of the
// set too, not just the message out of the list.
TEST(ConformanceCheckOverload, OffPassesABoundsViolationWithoutAWarning) {
  std::set<WarnedKey> warned;
  std::vector<ConformanceWarning> warnings;
  EXPECT_TRUE(conformance_check(ValidationPolicy::Off, warned, unit_box(),
                                ValueTree::tensor(st::f32_tensor({3.0, 0.0})), kActionLabel, warnings));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(warned.empty());
}

}  // namespace conformance_check_test
}  // namespace tavrel::env
