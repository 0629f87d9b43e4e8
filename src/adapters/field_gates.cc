// Field and role gates: the walks and their messages.
#include "adapters/field_gates.h"

#include "adapters/role_registry.h"
#include "base/debug_quote.h"

namespace tavrel::adapters {
namespace {

using GateResult = std::expected<void, std::string>;

// Begins with the separator because it is appended straight after the quoted field name. The tests
// compare whole messages, so a change of wording must be made there too.
constexpr std::string_view kUpgradeHint =
    "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)";

// The first unrecognized member of a leaf that is not ignorable.
GateResult check_leaf_fields(const UnrecognizedFields& fields, const NodePath& path) {
  // Nothing is sorted here: the member reported is the first one in the order the document holds
  // them.
  for (const auto& m : fields) {
    if (!is_ignorable_field(m.name)) {
      return std::unexpected("feature " + base::debug_quote(path.display()) + " declares unrecognized field " +
                             base::debug_quote(m.name) + std::string(kUpgradeHint));
    }
  }
  return {};
}

// `side` is the word that opens the message, "observation" or "model input"; the rest of the text
// is the same for both trees.
GateResult unrecognized_kind(std::string_view side, const NodePath& path, std::string_view kind) {
  return std::unexpected(std::string(side) + " " + base::debug_quote(path.display()) +
                         " declares unrecognized kind " + base::debug_quote(kind) +
                         "; this core cannot build it (upgrade the runtime, or this spec cannot be published here)");
}

// Walks a tree in gate order, calling `on_leaf(leaf, path)`.
template <typename Leaf, typename OnLeaf>
GateResult walk_tree(const TreeNode<Leaf>& node, const NodePath& path, OnLeaf& on_leaf) {
  // A tree that is a single leaf is visited with the caller's path unchanged, which displays as
  // "<root>" when that path is empty. on_leaf is taken by reference, so one callable serves the
  // whole recursion.
  if (const auto* leaf = node.leaf()) return on_leaf(*leaf, path);
  if (const auto* dict = node.dict()) {
    for (const auto& m : *dict) {
      // Depth first: a child's subtree is finished before its next sibling is looked at, and the
      // first failure ends the walk at every level.
      if (auto r = walk_tree(m.node, node_path_child(path, m.name), on_leaf); !r) return r;
    }
    return {};
  }
  // A node that is neither leaf nor dict is taken to be a tuple without a further check, so
  // another kind of node would need its own branch above. An empty dict or tuple passes.
  const auto& tuple = *node.tuple();
  for (std::size_t i = 0; i < tuple.size(); ++i) {
    if (auto r = walk_tree(tuple[i], node_path_child(path, i), on_leaf); !r) return r;
  }
  return {};
}

// Asked for only once a role has failed, so Passthrough never gets here and every policy but
// Forbid can share the second text.
std::string_view role_hint(RolePolicy policy) {
  if (policy == RolePolicy::Forbid) {
    return "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";
  }
  return "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
}

// Strict and Forbid differ on the escape namespace: "x/custom" passes Strict and fails Forbid. The
// return after the switch covers a value outside the enumerators, which passes.
bool role_passes(std::string_view role, RolePolicy policy) {
  switch (policy) {
    case RolePolicy::Passthrough:
      return true;
    case RolePolicy::Strict:
      return is_known_role(role);
    case RolePolicy::Forbid:
      return role_in_registry(role);
  }
  return true;
}

GateResult check_role(std::string_view place, std::string_view role, RolePolicy policy) {
  if (role_passes(role, policy)) return {};
  return std::unexpected(std::string(place) + " declares unregistered role " + base::debug_quote(role) + "; " +
                         std::string(role_hint(policy)));
}

GateResult gate_component_roles(const std::vector<Actuator>& components, RolePolicy policy) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    // A component without a role is skipped but still counted, so in [{dim 1}, {role "act"}] the
    // failure names component[1]. The dereference below relies on this check.
    if (!components[i].role) continue;
    if (auto r = check_role("action component[" + std::to_string(i) + "]", *components[i].role, policy); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

// A plain, case-sensitive prefix test: the bare names "x-" and "ext." pass, while "ext" without
// the dot does not.
bool is_ignorable_field(std::string_view key) { return key.starts_with("x-") || key.starts_with("ext."); }

std::expected<void, std::string> check_observation_tree(const ObsNode& node, const NodePath& path,
                                                        bool refuse_unrecognized) {
  auto on_leaf = [&](const ObsLeaf& leaf, const NodePath& at) -> GateResult {
    if (const auto* u = std::get_if<UnrecognizedObsLeaf>(&leaf)) {
      // When such leaves are let through, their members are not checked either.
      if (refuse_unrecognized) return unrecognized_kind("observation", at, u->kind);
      return {};
    }
    const auto& known = std::get<ObsLeafKnown>(leaf);
    if (const auto* t = std::get_if<ImageTag>(&known)) return check_leaf_fields(t->unrecognized_fields, at);
    if (const auto* t = std::get_if<StateTag>(&known)) return check_leaf_fields(t->unrecognized_fields, at);
    if (const auto* t = std::get_if<TextTag>(&known)) return check_leaf_fields(t->unrecognized_fields, at);
    return {};  // a split leaf refused its unknown members when it was read
  };
  // Messages start from the caller's path, so a subtree can be checked and still be named by its
  // full place.
  return walk_tree(node, path, on_leaf);
}

std::expected<void, std::string> check_model_input_tree(const InputNode& node, const NodePath& path,
                                                        bool refuse_unrecognized) {
  auto on_leaf = [&](const ModelLeaf& leaf, const NodePath& at) -> GateResult {
    if (const auto* u = std::get_if<Unrecognized>(&leaf)) {
      if (refuse_unrecognized) return unrecognized_kind("model input", at, u->kind);
      return {};
    }
    const auto& known = std::get<ModelLeafKnown>(leaf);
    if (const auto* l = std::get_if<Image>(&known)) return check_leaf_fields(l->unrecognized_fields, at);
    if (const auto* l = std::get_if<StateWire>(&known)) return check_leaf_fields(l->unrecognized_fields, at);
    if (const auto* l = std::get_if<Text>(&known)) return check_leaf_fields(l->unrecognized_fields, at);
    // The last alternative is fetched with std::get, which throws if the variant holds something
    // else; a new kind of known leaf needs its own line above.
    return check_leaf_fields(std::get<Custom>(known).unrecognized_fields, at);
  };
  return walk_tree(node, path, on_leaf);
}

std::expected<void, std::string> check_action_components(const std::vector<Actuator>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    for (const auto& m : components[i].unrecognized_fields) {
      if (is_ignorable_field(m.name)) continue;
      // "opaque" is only a label for the message; the component itself keeps having no role.
      const std::string role = components[i].role ? *components[i].role : "opaque";
      return std::unexpected("action component[" + std::to_string(i) + "] (role " + base::debug_quote(role) +
                             ") declares unrecognized field " + base::debug_quote(m.name) + std::string(kUpgradeHint));
    }
  }
  return {};
}

std::expected<void, std::string> check_env_tags_fields(const EnvTags& tags) {
  // The components are reached only when the whole tree has passed, so a document with faults in
  // both reports the one in the tree.
  if (auto r = check_observation_tree(tags.observation, NodePath{}, true); !r) return r;
  return check_action_components(tags.action.components);
}

std::expected<void, std::string> check_model_spec_fields(const ModelSpec& spec) {
  if (auto r = check_model_input_tree(spec.input, NodePath{}, true); !r) return r;
  return check_action_components(spec.output.components);
}

std::expected<void, std::string> gate_env_tag_roles(const EnvTags& tags, RolePolicy policy) {
  auto on_leaf = [&](const ObsLeaf& leaf, const NodePath& at) -> GateResult {
    const auto* known = std::get_if<ObsLeafKnown>(&leaf);
    // A leaf of unknown kind has no role that could be read, so it passes here under every policy;
    // refusing it is left to check_env_tags_fields.
    if (known == nullptr) return {};
    const std::string place = "observation " + base::debug_quote(at.display());
    if (const auto* t = std::get_if<ImageTag>(known)) return check_role(place, t->role, policy);
    if (const auto* t = std::get_if<StateTag>(known)) return check_role(place, t->role, policy);
    if (const auto* t = std::get_if<TextTag>(known)) return check_role(place, t->role, policy);
    // Roles of a split leaf are optional per field, and fields without one are skipped. The
    // message names the leaf and the role but not the field's index.
    for (const auto& f : std::get<StateLayout>(*known).fields()) {
      if (f.role) {
        if (auto r = check_role(place, *f.role, policy); !r) return r;
      }
    }
    return {};
  };
  if (auto r = walk_tree(tags.observation, NodePath{}, on_leaf); !r) return r;
  return gate_component_roles(tags.action.components, policy);
}

std::expected<void, std::string> gate_model_spec_roles(const ModelSpec& spec, RolePolicy policy) {
  auto on_leaf = [&](const ModelLeaf& leaf, const NodePath& at) -> GateResult {
    const auto* known = std::get_if<ModelLeafKnown>(&leaf);
    if (known == nullptr) return {};
    const std::string place = "model input " + base::debug_quote(at.display());
    if (const auto* l = std::get_if<Image>(known)) return check_role(place, l->role, policy);
    if (const auto* l = std::get_if<Text>(known)) return check_role(place, l->role, policy);
    if (const auto* l = std::get_if<StateWire>(known)) {
      // Unlike split fields, every part of a state input has a role, so each is checked, and the
      // first bad one is reported under the path of the whole input.
      for (const auto& part : l->components) {
        if (auto r = check_role(place, part.role, policy); !r) return r;
      }
    }
    return {};  // custom inputs carry no role
  };
  if (auto r = walk_tree(spec.input, NodePath{}, on_leaf); !r) return r;
  // Output components share the helper used for env tags, so both documents report them as "action
  // component[i]".
  return gate_component_roles(spec.output.components, policy);
}

}  // namespace tavrel::adapters
