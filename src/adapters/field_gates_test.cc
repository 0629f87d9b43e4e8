/*
 * Decodes small JSON documents, runs the field and role gates over them and compares the outcome
 * with the full expected message. env and model wrap a tree and a component list into a complete
 * document, and outcome turns a gate's result into one string, so passing and failing cases fit
 * the same table. Because whole messages are compared, the tests fix the wording and the order of
 * checks as well as the verdict. The last test covers the path text those messages contain.
 */
#include "adapters/field_gates.h"

#include <gtest/gtest.h>

#include <string>

#include "adapters/role_registry.h"

namespace tavrel::adapters {
namespace field_gates_test {

// Both arguments are pasted in as JSON text and must form a document the decoder accepts, since
// the decoded value is dereferenced right after the check. The default gives an empty component
// list, for cases about the tree alone.
EnvTags env(const std::string& observation, const std::string& components = "[]") {
  auto tags = decode_env_tags(R"({"observation": )" + observation + R"(, "action": {"components": )" + components + "}}");
  EXPECT_TRUE(tags) << tags.error().message;
  return *tags;
}

ModelSpec model(const std::string& input, const std::string& components = "[]") {
  auto spec = decode_model_spec(R"({"input": )" + input + R"(, "output": {"components": )" + components + "}}");
  EXPECT_TRUE(spec) << spec.error().message;
  return *spec;
}

template <typename Result>
std::string outcome(const Result& r) {
  // The literal and the error text meet in a std::string, so the result does not refer to the
  // gate's return value.
  return r ? "ok" : r.error();
}

// Written out again rather than taken from the gate, so that a change to the message there shows
// up as a failure here.
constexpr const char* kUpgrade = "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)";

struct GateCase {
  const char* observation;
  const char* components;
  std::string result;
};

TEST(FieldGate, EnvTags) {
  // Several rows pin down edges. Members written as "b", "a" are reported as "a", so the order in
  // the text does not count. The bare prefixes "x-" and "ext." are enough to be ignorable. The key
  // made of k, a quote, a backslash and a zero character appears escaped in the message. In the
  // component rows the tree is an empty tuple, which passes and lets the gate reach the list.
  const GateCase cases[] = {
      {R"({"type": "state", "role": "r", "x-note": 1, "ext.vendor": 2})", "[]", "ok"},
      {R"({"type": "state", "role": "r", "note": 1})", "[]",
       std::string("feature \"<root>\" declares unrecognized field \"note\"") + kUpgrade},
      {R"({"cam": {"type": "image", "role": "r", "b": 1, "a": 2}})", "[]",
       std::string("feature \"cam\" declares unrecognized field \"a\"") + kUpgrade},
      {R"({"o": [{"type": "text", "role": "r", "x": 1}]})", "[]",
       std::string("feature \"o[0]\" declares unrecognized field \"x\"") + kUpgrade},
      {R"({"type": "text", "role": "r", "x-": 1, "ext.": 2})", "[]", "ok"},
      {R"({"type": "text", "role": "r", "ext": 1})", "[]",
       std::string("feature \"<root>\" declares unrecognized field \"ext\"") + kUpgrade},
      {R"({"k\"\\\u0000": {"type": "text", "role": "r", "y": 1}})", "[]",
       std::string("feature \"k\\\"\\\\\\0\" declares unrecognized field \"y\"") + kUpgrade},
      {R"({"type": "split", "fields": [{"dim": 1}]})", "[]", "ok"},
      {R"({"a": {"type": "depth"}})", "[]",
       "observation \"a\" declares unrecognized kind \"depth\"; this core cannot build it (upgrade the runtime, or "
       "this spec cannot be published here)"},
      {"[]", R"([{"role": "action/gripper", "dim": 1, "x-y": 1}, {"dim": 2, "note": 1}])",
       std::string("action component[1] (role \"opaque\") declares unrecognized field \"note\"") + kUpgrade},
      {"[]", R"([{"role": "action/gripper", "dim": 1, "z": 1}])",
       std::string("action component[0] (role \"action/gripper\") declares unrecognized field \"z\"") + kUpgrade},
      // The tree before the components.
      {R"({"type": "text", "role": "r", "q": 1})", R"([{"dim": 1, "z": 1}])",
       std::string("feature \"<root>\" declares unrecognized field \"q\"") + kUpgrade},
  };
  // The rows have no names, so the observation text is printed to tell which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_env_tags_fields(env(c.observation, c.components))), c.result) << c.observation;
  }
  // Plan resolution lets leaves of unknown kind through.
  EXPECT_EQ(outcome(check_observation_tree(env(R"({"a": {"type": "depth"}})").observation, NodePath{}, false)), "ok");
}

TEST(FieldGate, ModelSpec) {
  EXPECT_EQ(outcome(check_model_spec_fields(model(R"({"type": "custom", "transform": "m:f", "x-size": 4})"))), "ok");
  // Differs from the passing document above only in the missing "x-" prefix.
  EXPECT_EQ(outcome(check_model_spec_fields(model(R"({"type": "custom", "transform": "m:f", "size": 4})"))),
            std::string("feature \"<root>\" declares unrecognized field \"size\"") + kUpgrade);
  // "split" is a known kind for observations but not for model inputs, so the same word that
  // passes in the tests above is refused here.
  EXPECT_EQ(outcome(check_model_spec_fields(model(R"([{"type": "split"}])"))),
            "model input \"[0]\" declares unrecognized kind \"split\"; this core cannot build it (upgrade the "
            "runtime, or this spec cannot be published here)");
  // The same document passes once leaves of unknown kind are let through.
  EXPECT_EQ(outcome(check_model_input_tree(model(R"([{"type": "split"}])").input, NodePath{}, false)), "ok");
}

struct RoleCase {
  RolePolicy policy;
  const char* role;
  std::string result;
};

constexpr const char* kStrictHint = "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
constexpr const char* kForbidHint =
    "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";

TEST(RoleGate, PoliciesOnEveryRoleHolder) {
  // "x/custom" and "camera" each appear under two policies with opposite results, so the rows show
  // that the policy decides and not the role alone.
  const RoleCase cases[] = {
      {RolePolicy::Strict, "x/custom", "ok"},
      {RolePolicy::Strict, "image/primary", "ok"},
      {RolePolicy::Forbid, "image/primary", "ok"},
      {RolePolicy::Strict, "camera", std::string("observation \"cam\" declares unregistered role \"camera\"; ") + kStrictHint},
      {RolePolicy::Forbid, "x/custom", std::string("observation \"cam\" declares unregistered role \"x/custom\"; ") + kForbidHint},
      {RolePolicy::Passthrough, "camera", "ok"},
  };
  for (const auto& c : cases) {
    const EnvTags tags = env(std::string(R"({"cam": {"type": "image", "role": ")") + c.role + R"("}})");
    EXPECT_EQ(outcome(gate_env_tag_roles(tags, c.policy)), c.result) << c.role;
  }
  // Split fields with a role, then action components; skips and opaque
  // components pass.
  const EnvTags split = env(R"({"type": "split", "fields": [{"dim": 1}, {"role": "proprio/gripper", "dim": 1},
                                                              {"role": "grip", "dim": 1}]})",
                            R"([{"dim": 1}, {"role": "act", "dim": 1}])");
  // The first field has no role and is skipped, the second is registered, and "grip" is the first
  // to fail. The component "act" would fail as well, but the tree is reported first.
  EXPECT_EQ(outcome(gate_env_tag_roles(split, RolePolicy::Strict)),
            std::string("observation \"<root>\" declares unregistered role \"grip\"; ") + kStrictHint);
  // An empty dict has no leaves to visit, so the failure can only come from the components. Index
  // 1 shows that the one without a role was counted.
  const EnvTags action_only = env("{}", R"([{"dim": 1}, {"role": "act", "dim": 1}])");
  EXPECT_EQ(outcome(gate_env_tag_roles(action_only, RolePolicy::Strict)),
            std::string("action component[1] declares unregistered role \"act\"; ") + kStrictHint);
  // The input tree is reported before the output components; state parts,
  // text inputs and images are looked at, custom inputs are not.
  const ModelSpec spec = model(R"({"c": {"type": "custom", "transform": "t"},
                                   "s": {"type": "state", "components": ["proprio/joint_pos", "joint"]}})",
                               R"([{"role": "act", "dim": 1}])");
  // "c" is walked before "s" and passes without a role. In "s" the first part is registered and
  // "joint" is not, and it is reported ahead of the bad output role "act".
  EXPECT_EQ(outcome(gate_model_spec_roles(spec, RolePolicy::Forbid)),
            std::string("model input \"s\" declares unregistered role \"joint\"; ") + kForbidHint);
}

TEST(NodePathText, DisplayAndChildren) {
  // The root has a name of its own, which disappears as soon as a child is added: "obs" below it
  // is not "<root>.obs".
  EXPECT_EQ(NodePath{}.display(), "<root>");
  const NodePath cam = node_path_child(node_path_child(NodePath{}, "obs"), "cam");
  EXPECT_EQ(cam.display(), "obs.cam");
  // An index is put in brackets with no dot before it, and a dot comes only between a name and
  // whatever precedes it, so a path may begin with "[0]".
  EXPECT_EQ(node_path_child(node_path_child(NodePath{}, std::size_t{0}), "x").display(), "[0].x");
  EXPECT_EQ(node_path_child(node_path_child(NodePath{}, "obs"), std::size_t{2}).display(), "obs[2]");
}

}  // namespace field_gates_test
}  // namespace tavrel::adapters
