// Field and role gates: what a caller lets through of a decoded document.
//
// The decoder keeps unknown leaf members and leaves of unknown kinds so that
// a document written for a newer vocabulary still reads. The field gate
// refuses the first such member whose name is not ignorable ("x-" or "ext."
// prefix) and, on request, leaves of unknown kind. The role gate refuses the
// first role its policy does not bless. Both walk dict children in byte order
// of their names, tuple items in order, the tree before the action
// components, and return the first failure's message; neither changes the
// document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter_documents.h"
#include "adapters/node_path.h"

namespace tavrel::adapters {

enum class RolePolicy : std::uint8_t { Passthrough, Strict, Forbid };

// Begins with "x-" or "ext.".
bool is_ignorable_field(std::string_view key);

// The observation tree from `path`; leaves of unknown kind fail when
// `refuse_unrecognized`.
std::expected<void, std::string> check_observation_tree(const ObsNode& node, const NodePath& path,
                                                        bool refuse_unrecognized);
std::expected<void, std::string> check_model_input_tree(const InputNode& node, const NodePath& path,
                                                        bool refuse_unrecognized);
// Components in order, index from 0.
std::expected<void, std::string> check_action_components(const std::vector<Actuator>& components);

// The tree from the root with leaves of unknown kind refused, then the
// action components.
std::expected<void, std::string> check_env_tags_fields(const EnvTags& tags);
std::expected<void, std::string> check_model_spec_fields(const ModelSpec& spec);

// Strict: `is_known_role`; Forbid: `role_in_registry`. The tree first, then
// the components; Passthrough is never gated and passes.
std::expected<void, std::string> gate_env_tag_roles(const EnvTags& tags, RolePolicy policy);
std::expected<void, std::string> gate_model_spec_roles(const ModelSpec& spec, RolePolicy policy);

}  // namespace tavrel::adapters
