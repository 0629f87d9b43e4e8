/*
 * Exercises resolve_action_plan with small declarations built from comp, with and outputs. One
 * test covers offsets and constant fills, one the settings carried over from a matched pair, and
 * one the error texts. Tables of rows are run through a single loop, and each row carries a
 * description that is printed if it fails. Every declaration starts from a default Actuator, so a
 * row shows just the settings that matter to it.
 */
#include "adapters/action_plan_resolution.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters {
namespace action_plan_resolution_test {

// A role of nullopt makes a component that takes up room but cannot be matched by name.
Actuator comp(std::optional<std::string> role, std::uint32_t dim) {
  Actuator a;
  a.role = std::move(role);
  a.dim = dim;
  return a;
}

// Takes the actuator by value and returns the edited copy, so calls can be written inline in a
// table and can be nested.
template <class F>
Actuator with(Actuator a, F f) {
  f(a);
  return a;
}

// The second member is the clip of the whole model action, left unset here because setting it is
// an error in itself.
ActionWire outputs(std::vector<Actuator> components) { return ActionWire{std::move(components), std::nullopt}; }

TEST(ActionPlanResolution, SlicesFillsAndWidth) {
  // The components start at 0, 7 and 9 and end at 10, which is the expected width.
  const ActionWire model =
      outputs({comp("x/arm", 7), comp(std::nullopt, 2), comp("action/gripper", 1)});
  const std::vector<Actuator> env = {
      comp("action/gripper", 1),
      // Opaque although the model has two values at this position.
      with(comp(std::nullopt, 2), [](Actuator& a) { a.fill = 0.5; }),
      with(comp("action/gripper_2", 3), [](Actuator& a) { a.optional = true; a.fill = -1; }),
      comp("x/arm", 7),
  };
  auto plan = resolve_action_plan(model, SpecRange{-1, 1}, env);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->model_width, 10u);
  EXPECT_EQ(plan->clip, (PlanRange{-1, 1}));
  ASSERT_EQ(plan->actuators.size(), 4u);
  // The gripper comes first in the environment but last in the model, so its slice starts at 7 + 2
  // = 9. The result follows the environment's order.
  EXPECT_EQ(plan->actuators[0].model_offset, 9u);
  EXPECT_EQ(plan->actuators[0].model_end, 10u);
  EXPECT_FALSE(plan->actuators[0].fill);

  // Comparing whole entries also checks that a filled actuator leaves every other field at its
  // default, including the role here.
  ActuatorPlan opaque;
  opaque.fill = ActuatorFill{2, 0.5};
  EXPECT_EQ(plan->actuators[1], opaque);
  ActuatorPlan optional;
  optional.role = "action/gripper_2";
  optional.fill = ActuatorFill{3, -1};
  EXPECT_EQ(plan->actuators[2], optional);
  EXPECT_EQ(plan->actuators[3].model_offset, 0u);
  EXPECT_EQ(plan->actuators[3].model_end, 7u);
}

TEST(ActionPlanResolution, PairedFieldsRangesAndBinary) {
  // The inner lambda captures by value because it is called after range has returned, when lo and
  // hi no longer exist.
  const auto range = [](double lo, double hi) { return [=](Actuator& a) { a.range = SpecRange{lo, hi}; }; };
  struct Row {
    const char* what;
    Actuator model, env;
    std::optional<PlanRange> model_range, env_range;
  };
  // A remap needs both ranges to differ, but a range given on one side alone is still recorded,
  // with the other left empty. The rows go through all these combinations, and -0 compares equal
  // to 0 as a number.
  const Row rows[] = {
      {"equal ranges: no remap", with(comp("x/a", 1), range(-1, 1)), with(comp("x/a", 1), range(-1, 1)),
       std::nullopt, std::nullopt},
      {"-0 equals 0", with(comp("x/a", 1), range(-0.0, 1)), with(comp("x/a", 1), range(0, 1)), std::nullopt,
       std::nullopt},
      {"different ranges: remap", with(comp("x/a", 1), range(-1, 1)), with(comp("x/a", 1), range(0, 2)),
       PlanRange{-1, 1}, PlanRange{0, 2}},
      {"model range only", with(comp("x/a", 1), range(-1, 1)), comp("x/a", 1), PlanRange{-1, 1}, std::nullopt},
      {"env range only", comp("x/a", 1), with(comp("x/a", 1), range(0, 2)), std::nullopt, PlanRange{0, 2}},
      {"neither", comp("x/a", 1), comp("x/a", 1), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto plan = resolve_action_plan(outputs({row.model}), std::nullopt, {row.env});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->actuators[0].model_range, row.model_range);
    EXPECT_EQ(plan->actuators[0].env_range, row.env_range);
  }

  // Both sides' scale, threshold and invert are kept apart; the env's clip
  // takes its range; encodings kept when equal.
  const Actuator m = with(comp("x/g", 1), [](Actuator& a) {
    a.scale = 2, a.threshold = 0.1, a.invert = true, a.binary = true;
  });
  const Actuator e = with(comp("x/g", 1), [](Actuator& a) {
    // The environment's side is not marked binary, so its threshold is accepted only because the
    // model's component is.
    a.scale = 3, a.threshold = 0.5, a.clip = true, a.range = SpecRange{0, 1};
  });
  auto plan = resolve_action_plan(outputs({m}), std::nullopt, {e});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const ActuatorPlan& p = plan->actuators[0];
  EXPECT_EQ(p.model_scale, 2.0);
  EXPECT_EQ(p.env_scale, 3.0);
  EXPECT_EQ(p.model_threshold, 0.1);
  // Neither threshold replaces the other: 0.1 stays on the model's side and 0.5 on the
  // environment's, just as the scales 2 and 3 are not multiplied together.
  EXPECT_EQ(p.env_threshold, 0.5);
  EXPECT_TRUE(p.model_invert);
  EXPECT_FALSE(p.env_invert);
  EXPECT_TRUE(p.binary);
  EXPECT_TRUE(p.clip);
  // The model has no range in this pair, so the limits can only come from the environment.
  EXPECT_EQ(p.clip_range, (PlanRange{0, 1}));

  const auto binary_of = [](Actuator model, Actuator env) {
    auto r = resolve_action_plan(outputs({std::move(model)}), std::nullopt, {std::move(env)});
    return r ? r->actuators[0].binary : false;
  };
  // A binary flag on either side is enough to make the pair binary; with none, and no threshold,
  // it is not.
  EXPECT_TRUE(binary_of(comp("x/g", 1), with(comp("x/g", 1), [](Actuator& a) { a.binary = true; })));
  EXPECT_TRUE(binary_of(with(comp("x/g", 1), [](Actuator& a) { a.binary = true; }), comp("x/g", 1)));
  EXPECT_FALSE(binary_of(comp("x/g", 1), comp("x/g", 1)));

  // rot6d 6 -> axis_angle 3 converts; a custom encoding stands for its base.
  auto rot = resolve_action_plan(
      outputs({with(comp("action/delta_eef_rot", 6), [](Actuator& a) { a.encoding = RotationEncoding::Rot6d; })}),
      std::nullopt,
      {with(comp("action/delta_eef_rot", 3), [](Actuator& a) {
        a.encoding = CustomEncoding{RotationEncoding::AxisAngle, "custom", std::nullopt, std::string("m:f")};
      })});
  ASSERT_TRUE(rot.has_value()) << rot.error();
  // The custom encoding shows up as axis_angle, its base. The dims 6 and 3 fit the two encodings,
  // which is why unequal dims are accepted here.
  EXPECT_EQ(rot->actuators[0].model_encoding, RotationEncoding::Rot6d);
  EXPECT_EQ(rot->actuators[0].env_encoding, RotationEncoding::AxisAngle);
}

TEST(ActionPlanResolution, Failures) {
  const auto enc = [](RotationEncoding e) { return [=](Actuator& a) { a.encoding = e; }; };
  // The parameter becomes to_base, so nullopt builds the encoding that is refused for lacking it.
  // The base is a quaternion of width 4, which the width rows rely on.
  const auto custom_to = [](std::optional<std::string> to) {
    return [=](Actuator& a) {
      a.encoding = CustomEncoding{RotationEncoding::QuatXyzw, "custom", std::string("m:from"), to};
    };
  };
  ActionWire clipped = outputs({with(comp("x/a", 1), [](Actuator& a) { a.clip = true; }), comp("x/a", 1)});
  // This is the clip of the wire as a whole, checked before the components are read. A component's
  // own clip is looked at only once it is matched with an actuator.
  clipped.clip = SpecRange{-1, 1};
  struct Row {
    const char* what;
    ActionWire model;
    std::vector<Actuator> env;
    std::string error;
  };
  // The rows follow the order in which the checks run. Those with no environment actuators fail
  // while the model is laid out. Some are sound apart from one point: the registry row has 2 dims
  // on both sides and is still refused, since the role is fixed at 3. In the overflow row
  // 4294967295 + 1 is one more than 32 bits hold. In the row with a missing role the names are
  // listed sorted, although the model declares the gripper first. In the last row the model's
  // range is not borrowed for the environment's clip.
  const Row rows[] = {
      // Before the duplicate role and the component clip.
      {"model side clip", clipped, {}, "clip is an env-side actuator clamp; the model action declaration must leave it unset"},
      {"duplicate model role", outputs({comp("x/a", 1), comp("x/a", 2)}), {}, "duplicate model action role \"x/a\""},
      {"model width overflow", outputs({comp("x/a", 4294967295u), comp(std::nullopt, 1)}), {},
       "model action component dims overflow u32"},
      {"duplicate env role", outputs({comp("x/a", 1)}), {comp("x/a", 1), comp("x/a", 1)},
       "duplicate env action role \"x/a\""},
      {"role the model lacks", outputs({comp("action/gripper", 1), comp("action/delta_eef_pos", 3)}),
       {comp("action/delta_eef_rot", 3)},
       "env action needs role \"action/delta_eef_rot\" but the model only outputs [\"action/delta_eef_pos\", "
       "\"action/gripper\"]"},
      {"registry width", outputs({comp("action/delta_eef_pos", 2)}), {comp("action/delta_eef_pos", 2)},
       "action role \"action/delta_eef_pos\": model declares 2 dims but the role is 3-D by convention"},
      {"custom without to_base", outputs({with(comp("x/r", 4), custom_to(std::nullopt))}),
       {with(comp("x/r", 4), enc(RotationEncoding::QuatXyzw))},
       "action role \"x/r\": an action custom encoding needs to_base"},
      {"custom of another width", outputs({with(comp("x/r", 3), custom_to("m:to"))}),
       {with(comp("x/r", 3), enc(RotationEncoding::AxisAngle))},
       "action role \"x/r\": a custom encoding preserves its base width 4 but the actuator declares dim 3"},
      {"one side encoded", outputs({with(comp("x/r", 6), enc(RotationEncoding::Rot6d))}), {comp("x/r", 6)},
       "action role \"x/r\": cannot convert encoding \"rot6d\" to None; both sides must declare a rotation encoding"},
      {"dims differ", outputs({comp("x/a", 2)}), {comp("x/a", 3)},
       "action role \"x/a\": model outputs 2 dims but the env expects 3"},
      {"dims do not match the encodings", outputs({with(comp("action/delta_eef_rot", 7), enc(RotationEncoding::Rot6d))}),
       {with(comp("action/delta_eef_rot", 3), enc(RotationEncoding::AxisAngle))},
       "action role \"action/delta_eef_rot\": dims 7->3 do not match encodings \"rot6d\"->\"axis_angle\""},
      {"component clip on the model side", outputs({with(comp("x/a", 1), [](Actuator& a) { a.clip = true; })}),
       {comp("x/a", 1)}, "action role \"x/a\": clip is an env-side clamp; declare it on the env actuator"},
      {"env threshold, model not binary", outputs({comp("x/g", 1)}),
       {with(comp("x/g", 1), [](Actuator& a) { a.threshold = 0.5; })},
       "action role \"x/g\": threshold requires a binary component (set binary=true)"},
      {"model threshold without binary", outputs({with(comp("x/g", 1), [](Actuator& a) { a.threshold = 0.5; })}),
       {comp("x/g", 1)}, "action role \"x/g\": threshold requires a binary component (set binary=true)"},
      {"env clip without range although the model has one",
       outputs({with(comp("x/a", 1), [](Actuator& a) { a.range = SpecRange{-1, 1}; })}),
       {with(comp("x/a", 1), [](Actuator& a) { a.clip = true; })},
       "action role \"x/a\": clip=true clamps to range, but no range is declared"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto plan = resolve_action_plan(row.model, std::nullopt, row.env);
    // An unexpected success ends the whole test here, since there would be no error to read, while
    // a wrong text lets the remaining rows run.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), row.error);
  }
}

}  // namespace action_plan_resolution_test
}  // namespace tavrel::adapters
