/*
 * Brings the JSON text of env tags or a model spec into canonical form. Both paths parse, check
 * fields, gate roles unless the policy is Passthrough, and encode the parsed document again; a
 * model spec may also be refused for custom leaves just before encoding. The first failing step
 * ends the run and its text is returned.
 */
#include "python/adapters/spec_normalize.h"

#include <variant>

#include <fmt/format.h>

#include "python/adapters/adapter_document_reading.h"

namespace tavrel::python {
namespace {

// Null both for a leaf outside the known kinds and for a known leaf that is not Custom.
const adapters::Custom* custom_leaf(const adapters::ModelLeaf& leaf) {
  const auto* known = std::get_if<adapters::ModelLeafKnown>(&leaf);
  return known == nullptr ? nullptr : std::get_if<adapters::Custom>(known);
}

// The first custom leaf in walk order, or null.
const adapters::Custom* first_custom_leaf(const adapters::InputNode& node) {
  // Depth-first search. A node that is neither leaf nor dict is taken to be a tuple, so tuple() is
  // dereferenced below without a test; a new node kind would need its own branch before that.
  // Empty dicts and tuples give null.
  if (const auto* leaf = node.leaf()) return custom_leaf(*leaf);
  if (const auto* dict = node.dict()) {
    // Members are held in byte order of their names already.
    for (const auto& member : *dict) {
      if (const auto* found = first_custom_leaf(member.node)) return found;
    }
    return nullptr;
  }
  for (const auto& item : *node.tuple()) {
    if (const auto* found = first_custom_leaf(item)) return found;
  }
  return nullptr;
}

// Prefixes the failures of the field checks and role gates, which come without the document's
// name: "x" for env tags becomes "invalid env tags: x". Parse errors do not pass through here, as
// they are returned as they come.
std::expected<void, std::string> with_label(std::string_view what, std::expected<void, std::string> checked) {
  if (checked) return {};
  return std::unexpected(fmt::format("invalid {}: {}", what, checked.error()));
}

}  // namespace

// The match is exact, so "Strict" or an empty text gives nullopt and the caller has to refuse it.
std::optional<adapters::RolePolicy> role_policy_from_text(std::string_view text) {
  if (text == "passthrough") return adapters::RolePolicy::Passthrough;
  if (text == "strict") return adapters::RolePolicy::Strict;
  if (text == "forbid") return adapters::RolePolicy::Forbid;
  return std::nullopt;
}

std::expected<void, std::string> reject_custom_entrypoints(const adapters::ModelSpec& spec) {
  const adapters::Custom* custom = first_custom_leaf(spec.input);
  if (custom == nullptr) return {};
  // Names only the first custom leaf, even when the tree holds several.
  return std::unexpected(fmt::format(
      "custom input carries an entrypoint ({}) and cannot be published in v1 contract metadata; resolve the spec "
      "locally",
      custom->transform));
}

std::expected<std::string, std::string> normalize_env_tags_text(std::string_view json,
                                                                adapters::RolePolicy policy) {
  auto tags = parse_env_tags_json(json);
  if (!tags) return std::unexpected(std::move(tags.error()));
  if (auto checked = with_label("env tags", adapters::check_env_tags_fields(*tags)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (policy != adapters::RolePolicy::Passthrough) {
    if (auto gated = with_label("env tags", adapters::gate_env_tag_roles(*tags, policy)); !gated) {
      return std::unexpected(std::move(gated.error()));
    }
  }
  // Encoded from the parsed tags, not copied from the input, so the input's spacing does not carry
  // over.
  return adapters::encode_env_tags(*tags);
}

std::expected<std::string, std::string> normalize_model_spec_text(std::string_view json, bool allow_custom,
                                                                  adapters::RolePolicy policy) {
  auto spec = parse_model_spec_json(json);
  if (!spec) return std::unexpected(std::move(spec.error()));
  if (auto checked = with_label("model spec", adapters::check_model_spec_fields(*spec)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (policy != adapters::RolePolicy::Passthrough) {
    if (auto gated = with_label("model spec", adapters::gate_model_spec_roles(*spec, policy)); !gated) {
      return std::unexpected(std::move(gated.error()));
    }
  }
  // Runs after the checks and the gate, so a spec with a bad field and a custom leaf reports the
  // field.
  if (!allow_custom) {
    if (auto refused = reject_custom_entrypoints(*spec); !refused) return std::unexpected(std::move(refused.error()));
  }
  return adapters::encode_model_spec(*spec);
}

}  // namespace tavrel::python
