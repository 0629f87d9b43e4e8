/*
 * Checks how observation plans become one input tree, mostly by comparing the tree's diagnostic
 * text, or its error, with an expected string. Small builders make plans from paths, and a shared
 * observation supplies a tensor, a text and a number, so one table can cover placement, fills,
 * skipped inputs and failures. Separate tests look at what the text form cannot show: calls to the
 * provider, shared image buffers and the entry point that takes a whole plan.
 */
#include "adapters/observation_apply.h"

#include <gtest/gtest.h>

#include "adapters/testing/recording_fakes.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace observation_apply_test {

using testing::f32_value;
using testing::path;

// The state plan has a single piece that reads the whole source value, with every other setting
// left at its default.
StatePlan state_at(NodePath input, NodePath source) {
  StatePlan plan;
  plan.input_path = std::move(input);
  StatePiece piece;
  piece.source_path = std::move(source);
  plan.pieces.push_back(piece);
  return plan;
}

// Both the source and the fill are optional, so the four combinations of present and absent can be
// built from the same helper.
TextPlan text_at(NodePath input, std::optional<NodePath> source, std::optional<std::string> fill,
                 TextContainer container = TextContainer::Str) {
  TextPlan plan;
  plan.input_path = std::move(input);
  plan.source_path = std::move(source);
  plan.fill = std::move(fill);
  plan.container = container;
  return plan;
}

CustomPlan custom_at(NodePath input, std::string transform) {
  CustomPlan plan;
  // The display name has to be taken before the next line moves the path away.
  plan.input_name = input.display();
  plan.input_path = std::move(input);
  plan.transform = std::move(transform);
  return plan;
}

// The number "n" is there to be a source that exists but is not a string. Lookup errors list these
// keys in sorted order, hence [joints, n, task] in the expected texts.
ObservationMap task_observation() {
  return testing::observation({{"joints", f32_value({1, 2})}, {"task", Value::text("stack")}, {"n", Value::number(3)}});
}

// Folds success and failure into one string, so a table row needs only one expected text; the
// "error: " prefix keeps a failure from passing as a tree.
std::string applied(const std::vector<ObservationPlan>& plans, const ObservationMap& obs) {
  // With this provider the custom inputs in the table yield no payload, which is how the rows
  // about skipped inputs get their holes.
  const NoCustomInputProvider nothing;
  auto v = apply_obs_plans(plans, obs, nothing);
  return v ? value_debug_text(*v) : "error: " + v.error();
}

TEST(ObservationApply, AssemblesTheInputTree) {
  const ObservationMap obs = task_observation();
  struct Case {
    const char* name;
    std::vector<ObservationPlan> plans;
    const char* expected;
  };
  // Rows whose path is empty replace the root, so their result is not wrapped in a Map. The hole
  // row places only index 1, and the list is filled up with an empty Map at index 0. In the
  // conflict row, index 0 has already made the root a List, so the key 'x' has nowhere to go. In
  // the last row both plans are bad, and only the error of the first one comes back.
  const Case cases[] = {
      {"no plans", {}, "Map({})"},
      {"only skipped custom inputs", {custom_at(path({"a"}), "m:f"), custom_at(path({"b"}), "m:g")}, "Map({})"},
      {"a root text leaf is the whole input", {text_at(path({}), path({"task"}), std::nullopt)}, R"(Text("stack"))"},
      {"a root list-container text", {text_at(path({}), path({"task"}), std::nullopt, TextContainer::List)},
       R"(List([Text("stack")]))"},
      {"a root list-container state",
       {[] {
         // The joints tensor holds 1 and 2, and the List container turns it into a list of two
         // Numbers instead of leaving a tensor at the root.
         StatePlan p = state_at(path({}), path({"joints"}));
         p.container = StateContainer::List;
         return p;
       }()},
       "List([Number(1.0), Number(2.0)])"},
      {"the source wins over the fill", {text_at(path({"t"}), path({"task"}), "fill")}, R"(Map({"t": Text("stack")}))"},
      {"a missing source falls back to the fill", {text_at(path({"t"}), path({"goal"}), "reach")},
       R"(Map({"t": Text("reach")}))"},
      {"a text served from fill", {text_at(path({"t"}), std::nullopt, "reach", TextContainer::List)},
       R"(Map({"t": List([Text("reach")])}))"},
      {"a text without source and fill is left out", {text_at(path({"t"}), std::nullopt, std::nullopt)}, "Map({})"},
      {"a skipped input at index 0 leaves a hole",
       {custom_at(path({0}), "m:f"), text_at(path({1}), path({"task"}), std::nullopt)},
       R"(List([Map({}), Text("stack")]))"},
      {"a non-string text source, even with a fill",
       {text_at(path({"instruction"}), path({"n"}), "fill")},
       "error: text input 'instruction' resolved to 'n', but Number(3.0) is not a string"},
      // Leaving the input out would hide a broken source behind a model input
      // that is silently absent.
      {"a missing source without fill fails with the lookup's error",
       {text_at(path({"instruction"}), path({"goal"}), std::nullopt)},
       "error: observation is missing entry 'goal' for source 'goal'; available: [joints, n, task]"},
      {"an index, then a key at the root",
       {state_at(path({0}), path({"joints"})), text_at(path({"x"}), path({"task"}), std::nullopt)},
       "error: payload placement conflict: expected a Map to place key 'x'"},
      {"the first failure ends the application",
       {state_at(path({"a"}), path({"cam"})), text_at(path({"b"}), path({"n"}), std::nullopt)},
       "error: observation is missing entry 'cam' for source 'cam'; available: [joints, n, task]"},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(c.plans, obs), c.expected) << c.name;
}

TEST(ObservationApply, TupleInputsUnderOneKey) {
  const ObservationMap obs = task_observation();
  // The two paths share the key "obs" and differ in their index, so the second payload must join
  // the list that the first one created, not replace it.
  auto v = apply_obs_plans(std::vector<ObservationPlan>{state_at(path({"obs", 0}), path({"joints"})),
                                                         text_at(path({"obs", 1}), path({"task"}), std::nullopt)},
                           obs, NoCustomInputProvider{});
  ASSERT_TRUE(v.has_value()) << v.error();
  const ValueList& items = *v->as_map()->at("obs").as_list();
  ASSERT_EQ(items.size(), 2u);
  // The state arrives as a tensor here because the plan keeps its default container.
  EXPECT_EQ(tensor_to_f32(*items[0].as_tensor()), (std::vector<float>{1, 2}));
  EXPECT_EQ(*items[1].as_text(), "stack");
}

TEST(ObservationApply, TextInTupleObservation) {
  // A tuple observation has no keys, so it is stored whole and the path [1] is walked from its
  // root, giving "b".
  const ObservationMap obs = testing::whole_observation(Value::list({Value::text("a"), Value::text("b")}));
  EXPECT_EQ(applied({text_at(path({"t"}), path({1}), std::nullopt)}, obs), R"(Map({"t": Text("b")}))");
  // With an empty source path nothing is walked, and the text observation itself is the payload.
  EXPECT_EQ(applied({text_at(path({"t"}), path({}), std::nullopt)}, testing::whole_observation(Value::text("w"))),
            R"(Map({"t": Text("w")}))");
}

TEST(ObservationApply, CustomInputsComeFromTheProvider) {
  const ObservationMap obs = task_observation();
  testing::CallLog log;
  testing::RecordingProvider provider(log);
  // Only "goal.pos" gets an answer. "skip" has none, and the expected tree shows that such an
  // input is left out without an error.
  provider.answers.emplace("goal.pos", std::optional<Value>(Value::number(4)));
  const std::vector<ObservationPlan> plans{custom_at(path({"goal", "pos"}), "pkg.mod:pos"),
                                           custom_at(path({"skip"}), "pkg.mod:none"),
                                           text_at(path({"t"}), path({"task"}), std::nullopt)};
  auto v = apply_obs_plans(plans, obs, provider);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(value_debug_text(*v), R"(Map({"goal": Map({"pos": Number(4.0)}), "t": Text("stack")}))");
  // The log also shows that the text plan never reaches the provider, since two of the three plans
  // are logged.
  EXPECT_EQ(log, (testing::CallLog{"provide goal.pos pkg.mod:pos [joints, n, task]",
                                   "provide skip pkg.mod:none [joints, n, task]"}))
      << "each custom input asked once, in plan order, with the whole observation map";

  // The same plans run again, now with an error for the second input. The first input is placed
  // before that happens, yet the caller gets only the error.
  provider.answers.emplace("skip", std::unexpected(std::string("no custom transform registered for 'skip'")));
  auto failed = apply_obs_plans(plans, obs, provider);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no custom transform registered for 'skip'") << "passed unchanged";
}

TEST(ObservationApply, ImageInputsGoThroughTheImagePipeline) {
  // Six bytes in the shape 1 x 2 x 3, a frame small enough for the plan to pass through without a
  // change.
  const spaces::Tensor camera = testing::u8_tensor({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  ImagePlan from_camera;
  from_camera.input_path = path({"rgb"});
  from_camera.source_path = path({"cam"});
  // This plan has no source path, so its image comes from the blank frame: 2 x 2 x 1 gives four
  // bytes, each set to the fill 9.
  ImagePlan blank;
  blank.input_path = path({"wrist"});
  blank.blank_frame = BlankFrame{2, 2, 1};
  blank.fill = 9;
  const ObservationMap obs = testing::observation({{"cam", Value::tensor(camera)}});
  auto v = apply_obs_plans(std::vector<ObservationPlan>{from_camera, blank}, obs, NoCustomInputProvider{});
  ASSERT_TRUE(v.has_value()) << v.error();
  const spaces::Tensor& rgb = *v->as_map()->at("rgb").as_tensor();
  // Comparing buffers, not values, is what proves that no copy was made; equal bytes would pass
  // either way.
  EXPECT_TRUE(rgb.storage().shares_buffer_with(camera.storage())) << "an unchanged camera is not copied";
  EXPECT_EQ(testing::u8_values(*v->as_map()->at("wrist").as_tensor()), (std::vector<std::uint8_t>{9, 9, 9, 9}));

  // The plan is reused with a source that the observation lacks, to show that the lookup's message
  // passes through the image path unchanged.
  from_camera.source_path = path({"depth"});
  auto missing = apply_obs_plans(std::vector<ObservationPlan>{from_camera}, obs, NoCustomInputProvider{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "observation is missing entry 'depth' for source 'depth'; available: [cam]");
}

TEST(ObservationApply, PlanEntryPointAppliesItsObservations) {
  AdapterPlan plan;
  // The empty input path makes the text the root of the result, so it can be read without going
  // through a Map.
  plan.observations.push_back(text_at(path({}), path({"task"}), std::nullopt));
  auto v = apply_obs(plan, task_observation(), NoCustomInputProvider{});
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v->as_text(), "stack");
}

}  // namespace observation_apply_test
}  // namespace tavrel::adapters
