/*
 * Pins how a value check and a policy combine into an outcome, first on hand-built checks covering
 * the full policy-by-kind table, then end to end with real specs and values. The end-to-end part
 * runs validation and the fold together, so it also depends on the exact message texts and the
 * root path that validation produces.
 */
#include "spaces/validation_policy.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace validation_policy_test {

using namespace tavrel::spaces::testing;

TEST(ValidationPolicy, CodesAsStored) {
  EXPECT_EQ(static_cast<int>(ValidationPolicy::Warn), 0);
  EXPECT_EQ(static_cast<int>(ValidationPolicy::Strict), 1);
  EXPECT_EQ(static_cast<int>(ValidationPolicy::Off), 2);
  // Value-initialization yields code 0, so this holds only while Warn keeps that code.
  EXPECT_EQ(ValidationPolicy{}, ValidationPolicy::Warn);
}

TEST(ValidationPolicy, FoldTable) {
  const ValidationError e{"$.x", "some violation"};
  const ValueCheck valid = ValueCheck::valid();
  const ValueCheck soft = ValueCheck::soft(e);
  const ValueCheck hard = ValueCheck::hard(e);
  struct Case {
    ValidationPolicy policy;
    ValueCheck check;
    PolicyOutcome want;
  };
  const Case cases[] = {
      {ValidationPolicy::Warn, valid, PolicyOutcome::pass()},
      {ValidationPolicy::Strict, valid, PolicyOutcome::pass()},
      {ValidationPolicy::Off, valid, PolicyOutcome::pass()},
      {ValidationPolicy::Warn, soft, PolicyOutcome::report(e)},
      {ValidationPolicy::Strict, soft, PolicyOutcome::reject(e)},
      {ValidationPolicy::Off, soft, PolicyOutcome::pass()},  // the error is dropped
      {ValidationPolicy::Warn, hard, PolicyOutcome::reject(e)},
      {ValidationPolicy::Strict, hard, PolicyOutcome::reject(e)},
      {ValidationPolicy::Off, hard, PolicyOutcome::reject(e)},  // Off never lets Hard through
  };
  for (const Case& c : cases) {
    // Equality covers kind and error alike, so a Pass that still carried the violation would fail
    // the Off and soft row.
    EXPECT_EQ(apply_validation_policy(c.policy, c.check), c.want)
        << "policy " << static_cast<int>(c.policy) << ", check " << static_cast<int>(c.check.kind);
  }
}

TEST(ValidationPolicy, CheckValueWithPolicyFoldsTheValueCheck) {
  // Element 0 (0.5) lies inside [0, 1] and element 1 (3.0) above it, so the violation is soft and
  // names element 1.
  const SpaceSpec box = box_record({2}, DType::Float32, UniformBounds{0.0, 1.0});
  const ValueTree out_of_bounds = ValueTree::tensor(f32_tensor({0.5, 3.0}));
  const SpaceSpec discrete = discrete_record(3);
  // With three values starting at 0, 7 falls outside [0, 3), which is a hard violation, unlike the
  // Box one.
  const ValueTree out_of_range = ValueTree::discrete(7);
  const ValidationError bounds_error{"$", "Box value at element 1 out of bounds: above high bound"};
  const ValidationError range_error{"$", "value 7 not in range [0, 3)"};

  // The same soft violation runs under each policy, so only the policy can change the outcome.
  EXPECT_EQ(check_value_with_policy(ValidationPolicy::Off, box, out_of_bounds), PolicyOutcome::pass());
  EXPECT_EQ(check_value_with_policy(ValidationPolicy::Warn, box, out_of_bounds),
            PolicyOutcome::report(bounds_error));
  EXPECT_EQ(check_value_with_policy(ValidationPolicy::Strict, box, out_of_bounds),
            PolicyOutcome::reject(bounds_error));
  // Off is the most lenient policy, so a rejection here shows that hardness comes from the check
  // itself.
  EXPECT_EQ(check_value_with_policy(ValidationPolicy::Off, discrete, out_of_range),
            PolicyOutcome::reject(range_error));
  // 2 is the last member of [0, 3), so the rejection above is due to the value, not the spec.
  EXPECT_EQ(check_value_with_policy(ValidationPolicy::Off, discrete, ValueTree::discrete(2)),
            PolicyOutcome::pass());
  // What callers show for a report or a rejection.
  EXPECT_EQ(fmt_validation_error(range_error), "$: value 7 not in range [0, 3)");
}

}  // namespace validation_policy_test
}  // namespace tavrel::spaces
