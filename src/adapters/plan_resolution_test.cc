/*
 * Runs resolve_plan on documents decoded from JSON literals and on hand-built spaces, then checks
 * the plan, its notes or the error text. Small builders make the spaces, while env_doc and
 * model_doc decode the documents and record a test failure if the text does not decode. The tests
 * cover a full worked plan, camera rebinding with stacking, the order of failures, text and custom
 * inputs, and the order of notes. Messages are compared as full text, so a change of wording in
 * the adapters has to be repeated here.
 */
#include "adapters/plan_resolution.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "adapters/field_gates.h"
#include "adapters/join.h"
#include "adapters/plan_description.h"

namespace tavrel::adapters {
namespace plan_resolution_test {

// Bounds left out stay unset, which is not the same as passing infinite ones. A bounds vector may
// hold a single value for the whole shape: the worked example gives 0 and 255 for a 3x256x256
// camera.
SpaceView box(std::vector<std::int64_t> shape, std::optional<std::vector<double>> low = std::nullopt,
              std::optional<std::vector<double>> high = std::nullopt, const char* dtype = "float32") {
  SpaceView v;
  v.kind = SpaceKind::Box;
  v.shape = std::move(shape);
  v.dtype = dtype;
  v.low = std::move(low);
  v.high = std::move(high);
  return v;
}

SpaceView text_space() {
  SpaceView v;
  v.kind = SpaceKind::Text;
  return v;
}

// Keys and children pair up by index, so both lists need the same length and order.
SpaceView dict(std::vector<std::string> keys, std::vector<SpaceView> children) {
  SpaceView v;
  v.kind = SpaceKind::Dict;
  v.keys = std::move(keys);
  v.children = std::move(children);
  return v;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. After a failed decode the test goes on with an empty document.
EnvTags env_doc(const std::string& observation, const std::string& action) {
  auto t = decode_env_tags(R"({"observation": )" + observation + R"(, "action": )" + action + "}");
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : EnvTags{};
}

// The default output has no components and so fits an env action built from kNoAction.
ModelSpec model_doc(const std::string& input, const std::string& output = R"({"components": []})") {
  auto s = decode_model_spec(R"({"input": )" + input + R"(, "output": )" + output + "}");
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : ModelSpec{};
}

const std::string kNoAction = R"({"components": []})";
// Width 0 matches the empty component list of kNoAction.
SpaceView no_action() { return box({0}); }

std::vector<std::string> messages(const std::vector<Advisory>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.message);
  return out;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PlanResolution, WorkedExampleDescribesLineForLine) {
  // The split cuts an 8-wide leaf into joint_pos at 0:7 and gripper at 7:8. The action components
  // take 3 + 3 + 1 + 2 = 9 dims; the last has no role, so the plan shows it as an opaque 2d part
  // filled with 0.
  const EnvTags env = env_doc(
      R"({"cam": {"type": "image", "role": "image/primary", "layout": "chw"},
          "robot": {"type": "split", "fields": [{"role": "proprio/joint_pos", "dim": 7},
                                                 {"role": "proprio/gripper", "dim": 1}]},
          "task": {"type": "text", "role": "text/instruction"}})",
      R"({"components": [{"role": "action/delta_eef_pos", "dim": 3, "range": [-0.05, 0.05]},
                         {"role": "action/delta_eef_rot", "dim": 3, "encoding": "axis_angle"},
                         {"role": "action/gripper", "dim": 1, "threshold": 0.5},
                         {"dim": 2}],
          "clip": [-1, 1]})");
  const SpaceView obs = dict({"cam", "robot", "task"},
                             {box({3, 256, 256}, std::vector<double>{0}, std::vector<double>{255}, "uint8"), box({8}),
                              text_space()});
  // The position slice's bounds agree with its declared range; the others
  // are unbounded.
  const SpaceView act = box({9}, std::vector<double>{-0.05, -0.05, -0.05, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf},
                            std::vector<double>{0.05, 0.05, 0.05, kInf, kInf, kInf, kInf, kInf, kInf});
  // No env leaf offers eef_pos, but it is optional, so it becomes zeros(3): the state is 7 + 1 + 3
  // = 11 values, then padded to 16. The wrist camera is optional too and turns into zeros, where a
  // required one would be rebound to the env's only camera, as the next test shows.
  const ModelSpec model = model_doc(
      R"({"image": {"type": "image", "role": "image/primary", "height": 224, "width": 224, "normalize": true,
                    "dtype": "float32"},
          "instruction": {"type": "text", "role": "text/instruction"},
          "state": {"type": "state", "pad_to": 16,
                    "components": ["proprio/joint_pos", "proprio/gripper",
                                   {"role": "proprio/eef_pos", "dim": 3, "optional": true}]},
          "wrist": {"type": "image", "role": "image/wrist", "height": 224, "width": 224, "channels": 3,
                    "optional": true, "normalize": true, "layout": "chw"}})",
      R"({"components": [{"role": "action/delta_eef_pos", "dim": 3, "range": [-1, 1]},
                         {"role": "action/delta_eef_rot", "dim": 6, "encoding": "rot6d"},
                         {"role": "action/gripper", "dim": 1, "binary": true}]})");
  // Passing false for trust_entrypoints is enough here, since the model has no custom input.
  auto plan = resolve_plan(env, obs, act, model, false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The model slices follow the model's own widths: 0:3 for position, 3:9 for the six values of
  // rot6d, 9:10 for the gripper. The lines of the action part follow the env's component order,
  // and the env's gripper threshold of 0.5 shows up as (-0.5).
  EXPECT_EQ(describe_with_dropped(*plan),
            "observation:\n"
            "  \"image\" <- image \"cam\" (chw->hwc, resize 224x224 (bilinear), normalize /255, float32)\n"
            "  \"instruction\" <- text \"task\"\n"
            "  \"state\" <- concat(robot[0:7], robot[7:8], zeros(3)), pad to 16\n"
            "  \"wrist\" <- zeros(224x224x3)\n"
            "action:\n"
            "  \"action/delta_eef_pos\" <- model[0:3] (range (-1.0, 1.0)->(-0.05, 0.05))\n"
            "  \"action/delta_eef_rot\" <- model[3:9] (rot6d->axis_angle)\n"
            "  \"action/gripper\" <- model[9:10] (-0.5) (sign)\n"
            "  (opaque 2d) <- fill 0\n"
            "  clip to (-1.0, 1.0)");
  // Nothing to note: the camera that is read matches its role, and the one model action with a
  // range meets an env range of its own.
  EXPECT_TRUE(plan->notes.empty());
  // The model's 3 + 6 + 1, not the env's 9: rot6d takes six values where axis_angle takes three,
  // and the opaque part takes nothing from the model.
  EXPECT_EQ(plan->action.model_width, 10u);
  // Four inputs but three keys, as the zero-filled wrist reads no env leaf.
  EXPECT_EQ(collect_referenced_obs_keys(*plan), (std::set<std::string>{"cam", "robot", "task"}));
  const auto& image = std::get<ImagePlan>(plan->observations[0]);
  // Agrees with the 0 and 255 given as the camera's bounds.
  EXPECT_EQ(image.source_range, (PlanRange{0, 255}));
  // The model's document names no fit, so this pins the default.
  EXPECT_EQ(image.fit, FitMode::Stretch);
}

// The wrist input is required and no camera has its role, so it is bound to the env's single
// camera with a caution. That camera also feeds b_main, which matches by role and adds no note:
// one env leaf may serve several inputs.
TEST(PlanResolution, RebindingAndStackedInputs) {
  const EnvTags env = env_doc(R"({"cam": {"type": "image", "role": "image/primary"}})", kNoAction);
  const SpaceView obs = dict({"cam"}, {box({4, 4, 3})});
  const ModelSpec model = model_doc(
      R"({"a_wrist": {"type": "image", "role": "image/wrist", "stack": 3},
          "b_main": {"type": "image", "role": "image/primary"}})");
  auto plan = resolve_plan(env, obs, no_action(), model, false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The message holds two runs of 18 blanks and the comparison is exact, so the runs are built
  // here instead of being typed out.
  const std::string blanks(18, ' ');
  ASSERT_EQ(plan->notes.size(), 1u);
  EXPECT_EQ(plan->notes[0].severity, Severity::Caution);
  EXPECT_EQ(plan->notes[0].message, "model input \"a_wrist\": no env camera has role \"image/wrist\"; bound to the env's" +
                                        blanks + "only camera (\"image/primary\") instead -- declare the matching role on one" +
                                        blanks + "side to silence this");
  // Only a_wrist sets a stack. Being rebound does not keep an input out of this list.
  ASSERT_EQ(plan->stacked_inputs.size(), 1u);
  EXPECT_EQ(plan->stacked_inputs[0], (StackedInput{node_path_child(NodePath{}, "a_wrist"), "a_wrist", 3}));
}

TEST(PlanResolution, FailuresInResolutionOrder) {
  const SpaceView cam_obs = dict({"cam"}, {box({4, 4, 3})});
  // Both documents decode although they hold an unknown field; it is the field gates inside
  // resolve_plan that refuse them.
  const EnvTags unknown_field_env = env_doc(R"({"cam": {"type": "image", "role": "image/primary", "zoom": 2}})", kNoAction);
  const ModelSpec unknown_field_model = model_doc(R"({"type": "image", "role": "image/primary", "crop": 1})");
  // The expected text comes from the gate itself, so the row pins which gate reports first and not
  // how it words the failure.
  const auto env_gate = check_observation_tree(unknown_field_env.observation, NodePath{}, false);
  ASSERT_FALSE(env_gate.has_value());

  // An empty error means that the expected text is taken from a direct call of join.
  struct Row {
    const char* what;
    EnvTags env;
    SpaceView obs;
    ModelSpec model;
    std::string error;
  };
  // The join and duplicate-role rows use a custom input while trust is false, so their model would
  // fail as well once its inputs were walked. Getting the join's or the map's message instead
  // shows that both steps come before the walk. It also shows that a duplicate role fails even
  // when the model never asks for it.
  const Row rows[] = {
      {"both documents with unknown fields: the env tree first", unknown_field_env, cam_obs, unknown_field_model,
       env_gate.error()},
      {"join failure", env_doc(R"({"cam": {"type": "text", "role": "t"}})", kNoAction), cam_obs,
       model_doc(R"({"type": "custom", "transform": "m:f"})"), ""},
      {"duplicate camera role nobody asks for",
       env_doc(R"({"a": {"type": "image", "role": "image/primary"}, "b": {"type": "image", "role": "image/primary"}})",
               kNoAction),
       dict({"a", "b"}, {box({4, 4, 3}), box({4, 4, 3})}),
       model_doc(R"({"type": "custom", "transform": "m:f"})"), "duplicate env image role \"image/primary\""},
      {"duplicate state role",
       env_doc(R"({"a": {"type": "state", "role": "x/s"}, "b": {"type": "state", "role": "x/s"}})", kNoAction),
       dict({"a", "b"}, {box({2}), box({2})}), model_doc(R"({"type": "custom", "transform": "m:f"})"),
       "duplicate env state role \"x/s\""},
      {"duplicate text role",
       env_doc(R"({"a": {"type": "text", "role": "x/t"}, "b": {"type": "text", "role": "x/t"}})", kNoAction),
       dict({"a", "b"}, {text_space(), text_space()}), model_doc(R"({"type": "custom", "transform": "m:f"})"),
       "duplicate env text role \"x/t\""},
      {"model input of unknown kind", env_doc("{}", kNoAction), dict({}, {}),
       model_doc(R"({"depth": {"type": "pointcloud", "role": "x/p"}})"),
       "model input \"depth\" is of unrecognized kind \"pointcloud\"; upgrade the runtime"},
      {"text role missing, no fill",
       env_doc(R"({"t": {"type": "text", "role": "text/instruction"}})", kNoAction), dict({"t"}, {text_space()}),
       model_doc(R"({"goal": {"type": "text", "role": "x/goal"}})"),
       "model input \"goal\" needs text role \"x/goal\" but the env offers [\"text/instruction\"] and no fill is set"},
      {"text role on a leaf of unknown kind, fill or not",
       env_doc(R"({"t": {"type": "speech", "role": "x/goal"}})", kNoAction), dict({"t"}, {text_space()}),
       model_doc(R"({"goal": {"type": "text", "role": "x/goal", "fill": "go"}})"),
       "model input \"goal\" needs role \"x/goal\" but the env declares it as unrecognized observation kind "
       "\"speech\"; upgrade the runtime"},
      {"custom input without trust", env_doc("{}", kNoAction), dict({}, {}),
       model_doc(R"({"feat": [{"type": "custom", "transform": "pkg.mod:fn"}]})"),
       "custom input \"feat[0]\" references entrypoint \"pkg.mod:fn\"; pass resolve(..., trust_entrypoints=True) "
       "to allow importing it"},
      {"action side", env_doc("{}", R"({"components": [{"role": "x/a", "dim": 1}]})"), dict({}, {}),
       model_doc("{}"), "env action needs role \"x/a\" but the model only outputs []"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The last row alone declares an env action component, of dim 1, and needs a space of width 1;
    // the others declare none and take width 0.
    const SpaceView act = std::string_view(row.what) == "action side" ? box({1}) : no_action();
    auto plan = resolve_plan(row.env, row.obs, act, row.model, false);
    ASSERT_FALSE(plan.has_value());
    if (row.error.empty()) {
      // Same env and spaces as the call above, so the join has to fail here with the very message
      // resolve_plan passed on.
      auto joined = adapters::join(row.env, row.obs, act);
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(plan.error(), joined.error().message);
    } else {
      EXPECT_EQ(plan.error(), row.error);
    }
  }
}

TEST(PlanResolution, TextAndCustomInputs) {
  const EnvTags env = env_doc(R"({"task": {"type": "text", "role": "text/instruction"}})", kNoAction);
  const SpaceView obs = dict({"task"}, {text_space()});
  // One input for each case: a finds its role in the env, b has a role the env lacks and falls
  // back on its fill, and c is a tuple with a custom leaf, so the walk has to extend the path by
  // an index.
  const ModelSpec model = model_doc(
      R"({"a": {"type": "text", "role": "text/instruction", "container": "list"},
          "b": {"type": "text", "role": "x/goal", "fill": "pick up the cube"},
          "c": [{"type": "custom", "transform": "pkg.mod:fn"}]})");
  // Trust has to be granted for c; with false the call would fail on c[0], as in the failure rows.
  auto plan = resolve_plan(env, obs, no_action(), model, true);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->observations.size(), 3u);
  EXPECT_EQ(std::get<TextPlan>(plan->observations[0]),
            (TextPlan{node_path_child(NodePath{}, "a"), node_path_child(NodePath{}, "task"), std::nullopt,
                      TextContainer::List}));
  // No source path, because the env offers no x/goal. The container was left out of the document,
  // so Str is the default.
  EXPECT_EQ(std::get<TextPlan>(plan->observations[1]),
            (TextPlan{node_path_child(NodePath{}, "b"), std::nullopt, std::string("pick up the cube"),
                      TextContainer::Str}));
  // The index is typed as std::size_t to pick the form of node_path_child that takes a tuple
  // position, not a member name.
  const NodePath custom_path = node_path_child(node_path_child(NodePath{}, "c"), std::size_t{0});
  EXPECT_EQ(std::get<CustomPlan>(plan->observations[2]), (CustomPlan{custom_path, "c[0]", "pkg.mod:fn"}));
  // The fill-only text reads nothing.
  EXPECT_EQ(collect_referenced_obs_keys(*plan), (std::set<std::string>{"task"}));

  // No tagged leaves and only custom inputs: nothing referenced.
  auto bare = resolve_plan(env_doc("{}", kNoAction), dict({}, {}),
                           no_action(), model_doc(R"({"type": "custom", "transform": "m:f"})"), true);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(collect_referenced_obs_keys(*bare).empty());
  // The custom leaf is itself the root of the input tree, so its path is empty and is displayed as
  // <root>.
  EXPECT_EQ(std::get<CustomPlan>(bare->observations[0]).input_name, "<root>");
}

// Sets off a note from each source that resolution_notes reads: dropped env features, a rebound
// camera, a state range and an action range without an env range.
TEST(PlanResolution, NotesFromEverySourceSortedByText) {
  const EnvTags env = env_doc(
      R"({"cam": {"type": "image", "role": "image/primary"},
          "depth": {"type": "depth"},
          "lidar": {"type": "lidar", "role": "x/lidar"},
          "s": {"type": "state", "role": "x/s"}})",
      R"({"components": [{"role": "x/a", "dim": 1}]})");
  // The spaces carry no bounds, so the state leaf and the actuator have no env range to remap from
  // and the ranges set by the model do nothing.
  const SpaceView obs = dict({"cam", "depth", "lidar", "s"}, {box({4, 4, 3}), box({1}), box({1}), box({2})});
  // Both pieces read x/s and both set a range, which makes two qualifying pieces in one input.
  const ModelSpec model = model_doc(
      R"({"img": {"type": "image", "role": "image/wrist"},
          "state": {"type": "state", "components": [{"role": "x/s", "range": [-1, 1]}, {"role": "x/s", "range": [0, 1]}]}})",
      R"({"components": [{"role": "x/a", "dim": 1, "range": [-1, 1]}]})");
  auto plan = resolve_plan(env, obs, box({1}), model, false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string blanks(18, ' ');
  EXPECT_EQ(messages(plan->notes),
            (std::vector<std::string>{
                "env feature \"depth\" (role \"<none>\"): unrecognized kind \"depth\"; ignored (no model input requires it)",
                "env feature \"lidar\" (role \"x/lidar\"): unrecognized kind \"lidar\"; ignored (no model input "
                "requires it)",
                "model action (role \"x/a\"): a range is set but the env actuator is unbounded, so the range is a no-op "
                "(it remaps into an env range, it does not clamp)",
                "model input \"img\": no env camera has role \"image/wrist\"; bound to the env's" + blanks +
                    "only camera (\"image/primary\") instead -- declare the matching role on one" + blanks +
                    "side to silence this",
                // One note per input, however many pieces qualify.
                "model input \"state\": a state range is set but the env feature is unbounded, so the range is a "
                "no-op (it remaps an env range, it does not clamp)",
            }));
}

}  // namespace plan_resolution_test
}  // namespace tavrel::adapters
