/*
 * Plans are filled in by hand, without resolving any documents, and checked against exact text for
 * the description and exact results for the operations that read a plan: advisories, referenced
 * keys, custom inputs and stacked inputs. One worked example is shared by several tests, which
 * extend their own copy of it. A change to that example therefore shifts the expected description,
 * advisories and observation keys together. The last test needs no plan and checks how names and
 * encodings are written out.
 */
#include "adapters/plan_description.h"

#include <gtest/gtest.h>

#include <string>

#include "adapters/adapter_plan.h"

namespace tavrel::adapters {
namespace plan_description_test {

NodePath path(std::initializer_list<NodePathSegment> segments) { return NodePath{segments}; }
NodePath key(const char* k) { return path({std::string(k)}); }

// Sets the used width equal to the source width, so the piece prints only its field slice. Tests
// change one member afterwards to bring out a further suffix.
StatePiece field_piece(const char* source, std::uint32_t offset, std::uint32_t width) {
  StatePiece p;
  p.source_path = key(source);
  p.field_offset = offset;
  p.src_dim = width;
  p.dim = width;
  return p;
}

// The plan of the worked example: four inputs and four actuators with a clip.
AdapterPlan worked_example() {
  AdapterPlan plan;
  ImagePlan image;
  image.input_path = key("image");
  image.source_path = key("cam");
  image.source_layout = ImageLayout::Chw;
  image.resize = ImageSize{224, 224};
  // Exactly 0 to 1, which is what makes the line say "normalize /255" instead of giving a range.
  image.normalize = PlanRange{0.0, 1.0};
  image.dtype = "float32";
  plan.observations.emplace_back(image);
  TextPlan text;
  text.input_path = key("instruction");
  text.source_path = key("task");
  plan.observations.emplace_back(text);
  StatePlan state;
  state.input_path = key("state");
  // Two neighbouring slices of one source: offset 0 with width 7 gives robot[0:7], and offset 7
  // with width 1 gives robot[7:8].
  state.pieces = {field_piece("robot", 0, 7), field_piece("robot", 7, 1)};
  // Needs only a width, since a zero-filled piece has no source. It is also what raises the
  // zero-fill caution in the advisories test.
  StatePiece zeros;
  zeros.zero_fill = true;
  zeros.dim = 3;
  state.pieces.push_back(zeros);
  state.pad_to = 16;
  plan.observations.emplace_back(state);
  ImagePlan wrist;
  wrist.input_path = key("wrist");
  // The normalize range and layout set below are there to show that a blank frame's line leaves
  // them out.
  wrist.blank_frame = BlankFrame{224, 224, 3};
  wrist.normalize = PlanRange{0.0, 1.0};
  wrist.layout = ImageLayout::Chw;
  plan.observations.emplace_back(wrist);

  // The first three actuators split ten model values without gaps: [0, 3), [3, 9) and [9, 10). The
  // middle slice is six wide because rot6d uses six numbers.
  ActuatorPlan pos;
  pos.role = "action/delta_eef_pos";
  pos.model_offset = 0, pos.model_end = 3;
  pos.model_range = PlanRange{-1, 1};
  pos.env_range = PlanRange{-0.05, 0.05};
  ActuatorPlan rot;
  rot.role = "action/delta_eef_rot";
  rot.model_offset = 3, rot.model_end = 9;
  rot.model_encoding = RotationEncoding::Rot6d;
  rot.env_encoding = RotationEncoding::AxisAngle;
  ActuatorPlan grip;
  grip.role = "action/gripper";
  grip.model_offset = 9, grip.model_end = 10;
  // Set together with the binary flag to fix the order of the two suffixes, threshold before sign.
  grip.env_threshold = 0.5;
  grip.binary = true;
  // Has neither a role nor a model slice, so it is described by its width and fill value alone.
  ActuatorPlan opaque;
  opaque.fill = ActuatorFill{2, 0.0};
  plan.action.actuators = {pos, rot, grip, opaque};
  plan.action.clip = PlanRange{-1, 1};
  return plan;
}

TEST(DescribePlan, WorkedExampleLineForLine) {
  // The example never sets a resample method, so "bilinear" comes from the default of the image
  // plan. The fill prints as 0 and the ranges as -1.0 because they go through different float
  // formats.
  EXPECT_EQ(describe_plan(worked_example()),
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
}

// Cuts the piece text out by length alone, without comparing the head and tail. This holds only
// while the plan has one state with one piece, no padding, no actuators and no clip; anything more
// would shift the cut.
std::string one_state_line(StatePiece piece) {
  AdapterPlan plan;
  StatePlan state;
  state.input_path = key("s");
  state.pieces = {std::move(piece)};
  plan.observations.emplace_back(state);
  const std::string text = describe_plan(plan);
  const std::string head = "observation:\n  \"s\" <- concat(";
  const std::string tail = ")\naction:";
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

TEST(DescribePlan, PiecesStepsAndActuators) {
  StatePiece quat = field_piece("robot", 7, 4);
  quat.source_encoding = RotationEncoding::QuatWxyz;
  quat.target_encoding = RotationEncoding::Rot6d;
  EXPECT_EQ(one_state_line(quat), "robot[7:11] (quat_wxyz->rot6d)");
  StatePiece head = field_piece("robot", 0, 7);
  // Narrower than the source width of 7, so the prefix [:5] follows the field slice.
  head.dim = 5;
  EXPECT_EQ(one_state_line(head), "robot[0:7][:5]");
  // Has no field offset and no width, so the element index follows the dotted path directly.
  StatePiece element;
  element.source_path = path({std::string("arm"), std::string("qpos")});
  element.index = 2;
  EXPECT_EQ(one_state_line(element), "arm.qpos[2]");
  StatePiece remapped;
  remapped.source_path = key("gripper");
  remapped.source_range = PlanRange{0.0, 0.08};
  remapped.model_range = PlanRange{-1, 1};
  EXPECT_EQ(one_state_line(remapped), "gripper (range (0.0, 0.08)->(-1.0, 1.0))");
  // Pins the switch to exponent form: 0.00005 prints as 5e-5 while 0.0001 stays decimal. A range
  // whose ends are equal is still printed.
  StatePiece small = remapped;
  small.source_range = PlanRange{0.00005, 1};
  small.model_range = PlanRange{0.0001, 0.0001};
  EXPECT_EQ(one_state_line(small), "gripper (range (5e-5, 1.0)->(0.0001, 0.0001))");
  StatePiece whole = field_piece("x", 0, 3);
  // An empty path displays as <root>, and the slice is appended to that.
  whole.source_path = NodePath{};
  EXPECT_EQ(one_state_line(whole), "<root>[0:3]");
  StatePiece escaped;
  escaped.source_path = key("a\"b");
  EXPECT_EQ(one_state_line(escaped), "a\"b") << "piece paths are never escaped";

  AdapterPlan plan;
  ImagePlan image;
  // Paths at the start of a line and image sources are quoted, so <root> gains quotes here, and
  // the quote and backslash in the source key are escaped.
  image.input_path = NodePath{};
  image.source_path = key("c\"\\");
  image.normalize = PlanRange{-1, 1};
  image.flip = true;
  image.layout = ImageLayout::Chw;
  image.lead_dims = 2;
  image.dtype = "float32";
  plan.observations.emplace_back(image);
  // The plan holds its own copy of the image, so reusing the variable leaves the first entry as it
  // was. The range 0 to 255 is printed in full, and the cleared flip, layout and lead dims drop
  // out of the second line.
  image.normalize = PlanRange{0, 255};
  image.flip = false;
  image.layout = ImageLayout::Hwc;
  image.lead_dims = 0;
  plan.observations.emplace_back(image);
  TextPlan fill;
  fill.input_path = key("instruction");
  fill.fill = "pick up the cube";
  plan.observations.emplace_back(fill);
  CustomPlan custom{key("extra"), "extra", "pkg:fn"};
  plan.observations.emplace_back(custom);
  // A role together with a fill gives the longer wording about an optional role, in contrast to
  // the opaque actuator of the worked example.
  ActuatorPlan optional;
  optional.role = "action/gripper_2";
  optional.fill = ActuatorFill{1, 0.0};
  ActuatorPlan scaled;
  scaled.role = "a";
  scaled.model_offset = 0, scaled.model_end = 2;
  scaled.env_scale = 2.5;
  scaled.env_invert = true;
  scaled.model_scale = 9;  // model-side transforms are not shown
  plan.action.actuators = {optional, scaled};
  EXPECT_EQ(describe_plan(plan),
            "observation:\n"
            "  \"<root>\" <- image \"c\\\"\\\\\" (flip 180, normalize [-1, 1], float32, hwc->chw, +2 lead dims)\n"
            "  \"<root>\" <- image \"c\\\"\\\\\" (normalize [0, 255], float32)\n"
            "  \"instruction\" <- text fill \"pick up the cube\"\n"
            "  \"extra\" <- custom transform\n"
            "action:\n"
            "  \"action/gripper_2\" <- fill 0 (1d; model did not output this optional role)\n"
            "  \"a\" <- model[0:2] (*2.5) (invert)");
  // Both headings remain even when there is nothing to list under them.
  EXPECT_EQ(describe_plan(AdapterPlan{}), "observation:\naction:");
}

TEST(PlanOperations, AdvisoriesInOrder) {
  AdapterPlan plan = worked_example();
  // Notes stored in the plan come first in the expected list, then the join notes, then those
  // derived from the observations in plan order: state, wrist, crop, pad.
  plan.notes = {env_feature_dropped_note(key("depth"), std::nullopt, "depth"),
                action_range_noop_note(std::nullopt)};
  plan.join_notes = {Advisory{Severity::Info, "join note"}};
  ImagePlan cropped;
  cropped.input_path = key("crop");
  cropped.source_path = key("cam");
  cropped.resize = ImageSize{10, 10};
  cropped.fit = FitMode::Crop;
  plan.observations.emplace_back(cropped);
  cropped.input_path = key("pad");
  cropped.fit = FitMode::Pad;
  plan.observations.emplace_back(cropped);
  // Stretching yields no advisory, so this image has no entry in the expected list. The resized
  // image of the worked example, whose fit is left at its default, has none either.
  cropped.input_path = key("stretch");
  cropped.fit = FitMode::Stretch;
  plan.observations.emplace_back(cropped);
  const std::vector<Advisory> expected = {
      {Severity::Info,
       "env feature \"depth\" (role \"<none>\"): unrecognized kind \"depth\"; ignored (no model input requires it)"},
      {Severity::Info,
       "model action (role \"?\"): a range is set but the env actuator is unbounded, so the range is a no-op (it "
       "remaps into an env range, it does not clamp)"},
      {Severity::Info, "join note"},
      {Severity::Caution, "state \"state\": 1 component(s) zero-filled for an absent env role"},
      {Severity::Caution, "image \"wrist\": the env provides no source camera; using a blank (zero) frame"},
      {Severity::Info, "image \"crop\": aspect crop drops edge pixels"},
      {Severity::Info, "image \"pad\": aspect pad adds letterbox borders"},
  };
  EXPECT_EQ(collect_advisories(plan), expected);
  EXPECT_EQ(collect_advisories(plan), expected) << "derived notes are computed on every call";

  // The dropped section repeats the plan's own notes only; the join note and the derived
  // advisories stay out of it.
  EXPECT_EQ(describe_with_dropped(plan),
            describe_plan(plan) + "\ndropped:\n  " + plan.notes[0].message + "\n  " + plan.notes[1].message);
  // Without notes the heading disappears too, and the text equals the plain description.
  EXPECT_EQ(describe_with_dropped(worked_example()), describe_plan(worked_example()));

  // The message contains two runs of 18 spaces inside its sentence. They are part of the expected
  // text, so collapsing them to single spaces would fail the comparison.
  const std::string gap(18, ' ');
  EXPECT_EQ(camera_rebinding_note(key("img"), CameraRebinding{"image/wrist", "image/primary"}).message,
            "model input \"img\": no env camera has role \"image/wrist\"; bound to the env's" + gap +
                "only camera (\"image/primary\") instead -- declare the matching role on one" + gap +
                "side to silence this");
  EXPECT_EQ(state_range_noop_note(key("s")).message,
            "model input \"s\": a state range is set but the env feature is unbounded, so the range is a no-op (it "
            "remaps an env range, it does not clamp)");
}

TEST(PlanOperations, ReferencedKeysCustomAndStackedInputs) {
  AdapterPlan plan = worked_example();
  // Reads "robot" again through two more pieces, yet the key appears once because the result is a
  // set.
  StatePlan twice;
  twice.input_path = key("again");
  twice.pieces = {field_piece("robot", 0, 1), field_piece("robot", 1, 1)};
  plan.observations.emplace_back(twice);
  TextPlan filled;
  // A text with a fill and no source adds no key. The blank wrist frame and the zero-filled piece
  // of the worked example add none either.
  filled.input_path = key("f");
  filled.fill = "x";
  plan.observations.emplace_back(filled);
  EXPECT_EQ(collect_referenced_obs_keys(plan), (std::set<std::string>{"cam", "robot", "task"}));

  // When a source path starts with an index, there is no top-level key to name. Both observations
  // then report the same "<obs>" entry, and the set holds it once.
  AdapterPlan tuple;
  StatePlan by_index;
  by_index.pieces = {StatePiece{}};
  by_index.pieces[0].source_path = path({std::size_t{0}, std::string("x")});
  tuple.observations.emplace_back(by_index);
  ImagePlan indexed;
  indexed.source_path = path({std::size_t{1}});
  tuple.observations.emplace_back(indexed);
  EXPECT_EQ(collect_referenced_obs_keys(tuple), (std::set<std::string>{"<obs>"}));

  AdapterPlan custom;
  // A custom input at the root is returned with an empty segment list. The pairs keep the order of
  // the observations in the plan.
  custom.observations.emplace_back(CustomPlan{NodePath{}, "<root>", "pkg:root"});
  custom.observations.emplace_back(CustomPlan{path({std::string("a"), std::size_t{2}}), "a[2]", "pkg:a"});
  const auto inputs = collect_custom_inputs(custom);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0].first.empty());
  EXPECT_EQ(inputs[0].second, "pkg:root");
  EXPECT_EQ(inputs[1].first, (std::vector<NodePathSegment>{std::string("a"), std::size_t{2}}));

  AdapterPlan stacked;
  // Listed with "wrist" first, but the result is a map sorted by name, so the order in the plan
  // does not show.
  stacked.stacked_inputs = {StackedInput{key("wrist"), "wrist", 4}, StackedInput{key("cam"), "cam", 2}};
  EXPECT_EQ(collect_stacked_inputs(stacked), (std::map<std::string, std::uint32_t>{{"cam", 2}, {"wrist", 4}}));
  EXPECT_TRUE(collect_stacked_inputs(AdapterPlan{}).empty());
}

TEST(PlanOperations, NameListsAndEncodingNames) {
  EXPECT_EQ(format_name_list({}), "[]");
  EXPECT_EQ(format_name_list({"image/primary", "a\"b\\c\n"}), "[\"image/primary\", \"a\\\"b\\\\c\\n\"]");
  // A missing encoding prints as a bare None, which keeps it distinct from a quoted name.
  EXPECT_EQ(format_encoding_name(std::nullopt), "None");
  EXPECT_EQ(format_encoding_name(RotationEncoding::Rot6d), "\"rot6d\"");
  EXPECT_EQ(encoding_names(std::nullopt), "None");
  // A single preferred encoding prints as the quoted name alone. Two or more print as a list in
  // the order given, so "rot9d" stays ahead of "rot6d" below.
  EXPECT_EQ(encoding_names(encoding_preference_from_names({"quat_wxyz"})), "\"quat_wxyz\"");
  EXPECT_EQ(encoding_names(encoding_preference_from_names({"rot9d", "rot6d"})), "[\"rot9d\", \"rot6d\"]");
  // A key with a quote, a backslash and a NUL, quoted in a message.
  EXPECT_EQ(format_name_list({std::string("k\"\\\0", 4)}), "[\"k\\\"\\\\\\0\"]");
}

}  // namespace plan_description_test
}  // namespace tavrel::adapters
