/*
 * Checks apply_action_plan from the outside, through plans built by hand. The small builders make
 * actuators and plans, `applied` runs a plan and also checks that the result is a rank 1 float32
 * tensor, and bits_of makes results comparable where NaN or the sign of zero matters. The tests
 * cover accepted and refused inputs, fills, each actuator step and their order, the plan-wide
 * clip, and the failures that end an action. Error texts are compared in full, so rewording a
 * message in the code breaks tests here.
 */
#include "adapters/action_apply.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace action_apply_test {

using testing::f32_value;

// An actuator that copies model values [offset, end) unchanged: every optional step is left as
// ActuatorPlan sets it by default, for the test to switch on.
ActuatorPlan slice(std::uint32_t offset, std::uint32_t end) {
  ActuatorPlan a;
  a.role = "x";
  a.model_offset = offset;
  a.model_end = end;
  return a;
}

ActuatorPlan filled(std::uint32_t width, double value) {
  ActuatorPlan a;
  a.fill = ActuatorFill{width, value};
  return a;
}

ActionPlan plan_of(std::vector<ActuatorPlan> actuators, std::uint32_t model_width) {
  ActionPlan plan;
  plan.actuators = std::move(actuators);
  plan.model_width = model_width;
  return plan;
}

// Bit patterns, so that -0.0 and NaN are told apart from 0.0 and each other.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  // Each NaN is mapped to one fixed pattern, so its sign and payload do not count in a comparison.
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v));
  return out;
}

std::vector<float> applied(const ActionPlan& plan, const Value& action) {
  auto t = apply_action_plan(plan, action);
  // The streamed t.error() is evaluated only when the expectation fails, so it is not read from a
  // result that holds a value.
  EXPECT_TRUE(t.has_value()) << t.error();
  if (!t) return {};
  EXPECT_EQ(t->dtype(), spaces::DType::Float32);
  EXPECT_EQ(t->rank(), 1u);
  return tensor_to_f32(*t);
}

// Seven numbers in five forms must give the same result. The map's extra text entry must not
// disturb its "data" entry, the nested list is joined in order, and the {7, 1} tensor passes
// because the count matters and not the shape.
TEST(ActionApply, AcceptsEveryNumericActionForm) {
  const ActionPlan seven = plan_of({slice(0, 7)}, 7);
  const std::vector<float> expected{1, 2, 3, 4, 5, 6, 7};
  ValueMap data;
  data.emplace("data", f32_value(expected));
  data.emplace("ignored", Value::text("t"));
  const Value forms[] = {
      f32_value(expected),
      Value::map(data),
      Value::list({f32_value({1, 2, 3}), f32_value({4, 5, 6, 7})}),
      Value::list({Value::number(1), Value::number(2), Value::number(3), Value::number(4), Value::number(5),
                   Value::number(6), Value::number(7)}),
      Value::tensor(testing::f32_tensor(expected, {7, 1})),
  };
  for (const Value& form : forms) EXPECT_EQ(applied(seven, form), expected) << value_debug_text(form);
}

TEST(ActionApply, RefusesActionsOfTheWrongWidthOrKind) {
  ValueMap no_data;
  no_data.emplace("a", Value::number(1));
  struct Case {
    ActionPlan plan;
    Value action;
    const char* text;
  };
  // The first case fails the width check. The other three fail earlier, in flattening, and their
  // texts must come through unchanged.
  const Case cases[] = {
      {plan_of({slice(0, 7)}, 7), f32_value({1, 2, 3, 4, 5, 6}), "expected 7-dim model action, got shape (6,)"},
      {plan_of({slice(0, 1)}, 1), Value::map(no_data),
       "expected numeric payload mapping with a 'data' key, got keys [a]"},
      {plan_of({slice(0, 1)}, 1), Value::text("go"), "expected a numeric value, got text"},
      {plan_of({slice(0, 1)}, 1), Value::bytes({std::byte{1}}),
       "bytes values are only valid for image adapter inputs"},
  };
  for (const auto& c : cases) {
    auto t = apply_action_plan(c.plan, c.action);
    // ASSERT leaves the test here if the call succeeded, so error() below is read only from a
    // failed result.
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.text);
  }
}

TEST(ActionApply, FillsNeedNoModelValues) {
  // The widths 2, 0 and 1 add up to three values; the zero-width fill adds nothing. An empty list
  // satisfies a model width of 0.
  const ActionPlan plan = plan_of({filled(2, 0.5), filled(0, 9), filled(1, -1)}, 0);
  EXPECT_EQ(applied(plan, Value::list({})), (std::vector<float>{0.5f, 0.5f, -1}));
  // Fills and slices interleave in the env's order, whatever the model's.
  const ActionPlan mixed = plan_of({slice(2, 3), filled(1, 7), slice(0, 2)}, 3);
  EXPECT_EQ(applied(mixed, f32_value({1, 2, 3})), (std::vector<float>{3, 7, 1, 2}));
}

// One actuator over the whole action; each row sets what it tests.
TEST(ActionApply, ActuatorStepsInOrder) {
  // Starts from an empty slice; the loop below sets its end from the length of the row's action.
  auto with = [](auto change) {
    ActuatorPlan a = slice(0, 0);
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    ActuatorPlan actuator;
    std::vector<float> action;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"range [-1, 1] to [0, 10]",
       with([](ActuatorPlan& a) {
         // (0 + 1) / 2 * 10 = 5, and the two ends map to the ends 10 and 0.
         a.model_range = PlanRange{-1, 1};
         a.env_range = PlanRange{0, 10};
       }),
       {0, 1, -1},
       {5, 10, 0}},
      {"binary without thresholds", with([](ActuatorPlan& a) { a.binary = true; }), {0.3f, -0.2f, 0, NAN},
       {1, -1, 0, -1}},
      {"binary keeps -0 without an env threshold", with([](ActuatorPlan& a) { a.binary = true; }), {-0.0f},
       {-0.0f}},
      {"env threshold: at the threshold is on",
       with([](ActuatorPlan& a) {
         // 0.5 - 0.5 is exactly 0, which counts as on because an env threshold is set; 0.4 - 0.5
         // is negative and gives -1.
         a.binary = true;
         a.env_threshold = 0.5;
       }),
       {0.5f, 0.4f},
       {1, -1}},
      {"model threshold alone leaves the threshold at 0",
       with([](ActuatorPlan& a) {
         // The model's shift also brings 0.5 to 0, but without an env threshold binarizing skips
         // that zero. 0.7 - 0.5 stays positive and gives 1.
         a.binary = true;
         a.model_threshold = 0.5;
       }),
       {0.5f, 0.7f},
       {0, 1}},
      {"threshold without binary only shifts", with([](ActuatorPlan& a) { a.env_threshold = 0.25; }), {1},
       {0.75f}},
      {"two inversions cancel",
       with([](ActuatorPlan& a) { a.model_invert = a.env_invert = true; }),
       {1.5f, -2},
       {1.5f, -2}},
      {"one inversion turns 0 into -0", with([](ActuatorPlan& a) { a.model_invert = true; }), {0, 2},
       {-0.0f, -2}},
      {"scales 2 and 0.5 cancel",
       with([](ActuatorPlan& a) {
         a.model_scale = 2;
         a.env_scale = 0.5;
       }),
       {3, -0.25f},
       {3, -0.25f}},
      // Scale then invert then threshold on each side: (1 * 2 - 0.5) * 3 = 4.5, inverted.
      {"model side before env side",
       with([](ActuatorPlan& a) {
         // Running the env side first would give 1 * 3 = 3, then -3 * 2 - 0.5 = -6.5, so the
         // expected -4.5 pins the order.
         a.model_scale = 2;
         a.model_threshold = 0.5;
         a.env_scale = 3;
         a.env_invert = true;
       }),
       {1},
       {-4.5f}},
      {"clip keeps NaN",
       with([](ActuatorPlan& a) {
         // 2 and -3 land on the bounds and 0.5 is inside them. The NaN must come out as NaN, not
         // as a bound.
         a.clip = true;
         a.clip_range = PlanRange{-1, 1};
       }),
       {2, -3, 0.5f, NAN},
       {1, -1, 0.5f, NAN}},
      {"plan numbers are rounded to 32 bits first",
       with([](ActuatorPlan& a) { a.env_threshold = 0.1; }), {0.1f}, {0}},
      {"quat_xyzw to rot6d widens by 2",
       with([](ActuatorPlan& a) {
         // The quaternion has its scalar part last, so 0, 0, 0, 1 is the identity rotation. Four
         // values go in and six come out, showing that the output width may differ from the
         // slice's.
         a.model_encoding = RotationEncoding::QuatXyzw;
         a.env_encoding = RotationEncoding::Rot6d;
       }),
       {0, 0, 0, 1},
       {1, 0, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    ActuatorPlan a = c.actuator;
    // The slice covers the whole action and the plan's model width is set to match, so no row can
    // fail the width or slice checks.
    a.model_end = static_cast<std::uint32_t>(c.action.size());
    const ActionPlan plan = plan_of({a}, a.model_end);
    // Comparing floats directly would fail the NaN rows and would let 0 pass for -0.
    EXPECT_EQ(bits_of(applied(plan, f32_value(c.action))), bits_of(c.expected)) << c.name;
  }
}

TEST(ActionApply, ZeroWidthModelRangeFailsEvenForAnEmptySlice) {
  ActuatorPlan a = slice(0, 0);
  a.model_range = PlanRange{3, 3};
  a.env_range = PlanRange{0, 1};
  // The fill ahead of the faulty actuator succeeds on its own, yet the call returns just the
  // error. The slice is empty, so no value is ever divided by the zero width.
  auto t = apply_action_plan(plan_of({filled(1, 0), a}, 0), Value::list({}));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "source range for an affine map has zero width");
}

TEST(ActionApply, LayoutClipClampsEveryValueFillsIncluded) {
  ActionPlan plan = plan_of({filled(1, 5), slice(0, 2), filled(1, -5)}, 2);
  plan.clip = PlanRange{-2, 2};
  // 5 and 3 come down to 2, -5 comes up to -2, and the NaN passes through the plan-wide clip as it
  // does through an actuator's.
  EXPECT_EQ(bits_of(applied(plan, f32_value({3, NAN}))), bits_of({2, 2, NAN, -2}));
}

TEST(ActionApply, ConversionAndSliceFaultsEndTheAction) {
  ActuatorPlan bad_width = slice(0, 3);
  bad_width.model_encoding = RotationEncoding::QuatXyzw;
  bad_width.env_encoding = RotationEncoding::EulerXyz;
  // The slice and the width are both valid here, so the failure comes from the rotation
  // conversion: three values where a quaternion needs four.
  auto rotation = apply_action_plan(plan_of({bad_width}, 3), f32_value({0, 0, 0}));
  ASSERT_FALSE(rotation.has_value());
  EXPECT_EQ(rotation.error(), "expected 4-element quat_xyzw rotation, got shape (3,)");
  // Resolution never builds a slice past the action; a hand-made plan is
  // refused instead of read out of bounds.
  auto past = apply_action_plan(plan_of({slice(1, 4)}, 2), f32_value({0, 0}));
  // The action has the two values the plan asks for, so the width check passes and the slice check
  // has to catch the end at 4.
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), "action plan slice [1, 4) lies outside the 2-dim model action");
}

}  // namespace action_apply_test
}  // namespace tavrel::adapters
