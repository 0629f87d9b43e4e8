/*
 * Checks the resolver through its public function, with leaves and parts built in code. One test
 * compares full error texts, one checks which encodings are negotiated and the width that follows,
 * and one compares finished pieces and the settings copied with them. Small builders supply the
 * inputs, and since they fix the paths and the main role, the expected messages can be written out
 * in full.
 */
#include "adapters/state_input_resolution.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters {
namespace state_input_resolution_test {

// The name "state" appears in the expected messages that quote the model input.
NodePath input_path() { return node_path_child(NodePath{}, "state"); }

EncodingPreference names(std::vector<std::string> list) { return encoding_preference_from_names(std::move(list)); }

// The path is "rot" whatever the role, so a message that quotes the leaf's path can be told from
// one that quotes its role. A test that needs another path sets it afterwards.
JoinedState leaf(const std::string& role, std::uint32_t dim, std::optional<EncodingPreference> encoding = std::nullopt) {
  JoinedState s;
  s.path = node_path_child(NodePath{}, "rot");
  s.role = role;
  s.dim = dim;
  s.encoding = std::move(encoding);
  return s;
}

// Leaves are keyed by their role, as the resolver looks them up, so each leaf in a list needs its
// own role.
ResolutionMaps states(std::vector<JoinedState> list) {
  ResolutionMaps maps;
  for (auto& s : list) maps.states.emplace(s.role, s);
  return maps;
}

StatePart part(const std::string& role) {
  StatePart p;
  p.role = role;
  return p;
}

// Takes the part by value, lets f edit the copy and returns it. Calls can therefore be nested to
// stack edits inside a single table row.
template <class F>
StatePart with(StatePart p, F f) {
  f(p);
  return p;
}

StateWire wire(std::vector<StatePart> parts) {
  StateWire w;
  w.components = std::move(parts);
  return w;
}

// The base is fixed to quat_xyzw, so a part with this encoding negotiates as if the model had
// asked for that one. Only from_base varies, because leaving it out is a failure of its own.
CustomEncoding custom(std::optional<std::string> from_base) {
  return CustomEncoding{RotationEncoding::QuatXyzw, "custom", std::move(from_base), std::string("m:to")};
}

const std::string kRot = "proprio/eef_rot";

TEST(StateInputResolution, Failures) {
  // The outer lambda returns an inner one that captures by copy, so the list is still there when
  // with() calls the editor later.
  const auto enc = [](std::vector<std::string> list) { return [=](StatePart& p) { p.encoding = names(list); }; };
  const auto custom_enc = [](std::optional<std::string> from) { return [=](StatePart& p) { p.encoding = custom(from); }; };
  const auto optional = [](StatePart& p) { p.optional = true; };
  // The role is missing from the offered states but recorded under an unrecognized kind, which is
  // the case the resolver must report even for an optional part.
  ResolutionMaps unknown_kind = states({leaf("proprio/joint_pos", 7)});
  unknown_kind.unrecognized_kinds.emplace(kRot, "pose");
  // The join holds an env dim to its first recognized encoding; a leaf built
  // in code can still disagree.
  const ResolutionMaps quat_over_3 = states({leaf(kRot, 3, names({"quat_xyzw"}))});
  // The dim agrees with the encoding here, so rows using this map fail for the reason they name
  // and not on the source width check.
  const ResolutionMaps quat = states({leaf(kRot, 4, names({"quat_xyzw"}))});
  // Four values without an encoding: asking for an encoding fails on negotiation, and a bare index
  // is checked against width 4.
  const ResolutionMaps plain = states({leaf(kRot, 4)});

  // Holds the complete expected message, so rewording an error in the resolver means changing its
  // row here too.
  struct Row {
    const char* what;
    StateWire input;
    ResolutionMaps maps;
    std::string error;
  };
  // Shared prefix of the messages about the main role. Rows whose message starts with the model
  // input write out the whole text.
  const std::string role = "state role \"proprio/eef_rot\": ";
  // Some rows sit right on a limit. Index 4 fails on width 4 because the last valid index is 3.
  // Dim 4 fails although the leaf has 4 values, because converting quat_xyzw to axis_angle leaves
  // 3. The last row offers joint_pos before eef_rot but expects them listed the other way round,
  // so the message order does not follow the order of insertion.
  const Row rows[] = {
      {"custom encoding beside another part", wire({with(part(kRot), custom_enc("m:from")), part("x/p")}), quat,
       role + "a custom encoding must be the sole part of its input; a multi-part concat's offsets are env-dependent"},
      {"optional custom encoding", wire({with(with(part(kRot), custom_enc("m:from")), optional)}), quat,
       role + "a custom encoding cannot be optional (its host-side repack has no zero form)"},
      {"custom encoding without from_base", wire({with(part(kRot), custom_enc(std::nullopt))}), quat,
       role + "an observation custom encoding needs from_base"},
      {"custom encoding with dim", wire({with(with(part(kRot), custom_enc("m:from")), [](StatePart& p) { p.dim = 4; })}),
       quat, role + "a custom encoding cannot also set dim or index (they would change its width)"},
      {"model side only", wire({with(part(kRot), enc({"rot6d"}))}), plain,
       role + "cannot convert encoding None to \"rot6d\"; both sides must declare a rotation encoding"},
      {"env side only, as a list", wire({part(kRot)}), states({leaf(kRot, 4, names({"quat_xyzw", "rot6d"}))}),
       role + "cannot convert encoding [\"quat_xyzw\", \"rot6d\"] to None; both sides must declare a rotation encoding"},
      {"env names only unknown encodings", wire({with(part(kRot), enc({"rot6d"}))}),
       states({leaf(kRot, 9, names({"rot9d", "so3"}))}),
       role + "env declares only unrecognized rotation encoding(s) [\"rot9d\", \"so3\"]; upgrade the runtime to one "
              "that recognizes them"},
      {"model names only unknown encodings", wire({with(part(kRot), enc({"rot9d"}))}), quat,
       role + "model declares only unrecognized rotation encoding(s) [\"rot9d\"]; upgrade the runtime to one that "
              "recognizes them"},
      {"env dim is not the source width", wire({with(part(kRot), enc({"rot6d"}))}), quat_over_3,
       role + "env feature \"rot\" declares 3 dims but encoding \"quat_xyzw\" has 4"},
      {"index equal to the width", wire({with(part(kRot), [](StatePart& p) { p.index = 4; })}), plain,
       role + "index 4 is out of range for the width-4 source feature \"rot\""},
      {"dim above the converted width", wire({with(with(part(kRot), enc({"axis_angle"})), [](StatePart& p) { p.dim = 4; })}),
       quat, role + "requested 4 dims but the source feature \"rot\" has width 3"},
      {"zero fill without a size", wire({with(with(part(kRot), enc({"rot9d"})), optional)}),
       states({leaf("proprio/joint_pos", 7)}),
       "model input \"state\": optional state role \"proprio/eef_rot\" needs dim, index, or encoding to size its zero "
       "fill"},
      {"role tagged with an unknown kind, even optional", wire({with(part(kRot), optional)}), unknown_kind,
       "model input \"state\" needs role \"proprio/eef_rot\" but the env declares it as unrecognized observation kind "
       "\"pose\"; upgrade the runtime"},
      {"missing required role", wire({part("proprio/gripper")}),
       states({leaf("proprio/joint_pos", 7), leaf(kRot, 4)}),
       "model input \"state\" needs state role \"proprio/gripper\" but the env offers [\"proprio/eef_rot\", "
       "\"proprio/joint_pos\"]"},
  };
  for (const auto& row : rows) {
    // Adds the row's description to a failure, since the assertions are shared by the whole table.
    SCOPED_TRACE(row.what);
    auto plan = resolve_state_input(row.input, input_path(), row.maps);
    // This has to be an ASSERT, because reading error() from a plan that succeeded is not allowed.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), row.error);
  }
}

// One env and model pairing with the encodings it should settle on. Empty source and target mean
// that no negotiation took place.
struct NegotiationRow {
  const char* what;
  std::optional<EncodingPreference> env;
  std::uint32_t env_dim;
  std::optional<EncodingSpec> model;
  std::optional<RotationEncoding> source, target;
  std::uint32_t width;  // shown by a dim equal to it passing and one above failing
};

TEST(StateInputResolution, EncodingNegotiationAndWidth) {
  using E = RotationEncoding;
  // In the second row the env's rot9d is unknown, so quat_wxyz is the source, and the model keeps
  // it although it prefers rot6d. In the third the model does not name axis_angle, so its first
  // choice, rot6d, is the target and the width grows from 3 to 6.
  const NegotiationRow rows[] = {
      {"neither side", std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt, 5},
      {"source named by the model: no conversion", names({"rot9d", "quat_wxyz"}), 4,
       EncodingSpec{names({"rot6d", "quat_wxyz"})}, E::QuatWxyz, E::QuatWxyz, 4},
      {"model's first recognized entry", names({"axis_angle"}), 3, EncodingSpec{names({"rot6d", "euler_xyz"})},
       E::AxisAngle, E::Rot6d, 6},
      {"unknown model entries skipped", names({"quat_xyzw"}), 4, EncodingSpec{names({"so3", "euler_xyz"})},
       E::QuatXyzw, E::EulerXyz, 3},
      {"custom encoding stands for its base", names({"rot6d"}), 6, EncodingSpec{custom("m:from")}, E::Rot6d,
       E::QuatXyzw, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ResolutionMaps maps = states({leaf(kRot, row.env_dim, row.env)});
    StatePart p = part(kRot);
    p.encoding = row.model;
    auto plan = resolve_state_input(wire({p}), input_path(), maps);
    // Stops before the pieces are read, since a failed plan has none to look at.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->pieces.size(), 1u);
    EXPECT_EQ(plan->pieces[0].source_encoding, row.source);
    EXPECT_EQ(plan->pieces[0].target_encoding, row.target);
    if (row.model && std::holds_alternative<CustomEncoding>(*row.model)) continue;  // takes no dim
    // The plan does not store the width, so it is found from outside: a dim equal to it must pass
    // and one more must fail. For the axis_angle to rot6d row that means 6 passes and 7 does not.
    p.dim = row.width;
    EXPECT_TRUE(resolve_state_input(wire({p}), input_path(), maps).has_value());
    p.dim = row.width + 1;
    EXPECT_FALSE(resolve_state_input(wire({p}), input_path(), maps).has_value());
    // The dim left from the step above is too large and would fail by itself, hiding the result of
    // the index check.
    p.dim.reset();
    // The last valid position. The index equal to the width is covered by the failure table.
    p.index = row.width - 1;
    EXPECT_TRUE(resolve_state_input(wire({p}), input_path(), maps).has_value());
  }
}

TEST(StateInputResolution, PiecesCarryTheLeafAndThePart) {
  // A one-value field at offset 7 of a larger "robot" leaf, so its piece must carry both the
  // offset and the width to cut.
  JoinedState field = leaf("proprio/gripper", 1);
  field.path = node_path_child(NodePath{}, "robot");
  field.offset = 7;
  field.range = BoundsPair{0, 0.08};
  // A leaf read whole: it has no offset or range, so its piece should have neither of them, nor a
  // src_dim.
  JoinedState whole = leaf("proprio/joint_pos", 7);
  ResolutionMaps maps = states({field, whole});
  // Two offered roles come first, then three that the env lacks, then the first role again. The
  // three missing ones are optional and take their zero width from the encoding, the index and the
  // dim in turn.
  StateWire input = wire({
      with(part("proprio/gripper"), [](StatePart& p) { p.range = SpecRange{-1, 1}; }),
      with(part("proprio/joint_pos"), [](StatePart& p) { p.dim = 5; }),
      with(part("proprio/eef_rot"), [](StatePart& p) { p.optional = true; p.encoding = names({"rot9d", "rot6d"}); }),
      with(part("proprio/eef_pos"), [](StatePart& p) { p.optional = true; p.index = 2; }),
      with(part("x/extra"), [](StatePart& p) { p.optional = true; p.dim = 4; }),
      // The same role twice is allowed.
      part("proprio/gripper"),
  });
  // These settings describe the whole input and must arrive unchanged. The -1 is still in the
  // plan, since it is worked out only when the plan runs.
  input.dtype = "float64";
  input.pad_to = 32;
  input.reshape = ReshapeDims{-1, 4};
  input.container = StateContainer::List;
  auto plan = resolve_state_input(input, input_path(), maps);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->input_path, input_path());
  EXPECT_EQ(plan->dtype, "float64");
  EXPECT_EQ(plan->pad_to, 32u);
  EXPECT_EQ(plan->reshape, (std::vector<std::int64_t>{-1, 4}));
  EXPECT_EQ(plan->container, StateContainer::List);
  ASSERT_EQ(plan->pieces.size(), 6u);

  // Comparing whole pieces also catches a field that is set when it should be empty, such as an
  // encoding or a dim on this one.
  StatePiece gripper;
  gripper.source_path = field.path;
  gripper.field_offset = 7;
  gripper.src_dim = 1;
  gripper.source_range = PlanRange{0, 0.08};
  gripper.model_range = PlanRange{-1, 1};
  EXPECT_EQ(plan->pieces[0], gripper);
  // The dim asks for the first 5 of the leaf's 7 values; the narrowing is left to the runtime, so
  // the piece only records it.
  StatePiece joints;
  joints.source_path = whole.path;
  joints.dim = 5;
  EXPECT_EQ(plan->pieces[1], joints);
  // The expected zero piece has no source path, range or encoding, just the flag and its width.
  const auto zeros = [](std::uint32_t width) {
    StatePiece z;
    z.zero_fill = true;
    z.dim = width;
    return z;
  };
  EXPECT_EQ(plan->pieces[2], zeros(6));  // rot6d, the first recognized entry
  EXPECT_EQ(plan->pieces[3], zeros(1));  // an index
  EXPECT_EQ(plan->pieces[4], zeros(4));
  // The repeated part declares no range of its own. The env's range is still carried, but with the
  // model's missing the runtime leaves the values as they are.
  gripper.model_range.reset();
  EXPECT_EQ(plan->pieces[5], gripper);
}

}  // namespace state_input_resolution_test
}  // namespace tavrel::adapters
