// The canonical form of one adapter document, as Python tooling asks for it
// before publishing the document in contract metadata.
//
// Pure C++ over already-settled choices: the Python door reads the side and
// the role policy from their texts (whose refusals quote them the way the
// interpreter prints) and calls these.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter_documents.h"
#include "adapters/field_gates.h"

namespace tavrel::python {

// The role policy named exactly "passthrough", "strict" or "forbid", or
// nothing for any other text.
std::optional<adapters::RolePolicy> role_policy_from_text(std::string_view text);

// The first custom leaf of the input tree (dict members in byte order of
// their names, tuple items in order) refuses the publication: "custom input
// carries an entrypoint ({transform}) and cannot be published in v1 contract
// metadata; resolve the spec locally". Every custom leaf names the transform
// it is imported from, so every custom leaf carries an entrypoint.
std::expected<void, std::string> reject_custom_entrypoints(const adapters::ModelSpec& spec);

// Read, field check, role gate (none for Passthrough), then the canonical
// text; every failure worded "invalid env tags: ..." as the reading does.
std::expected<std::string, std::string> normalize_env_tags_text(std::string_view json,
                                                                adapters::RolePolicy policy);

// As above for a model spec ("invalid model spec: ..."), with
// reject_custom_entrypoints after the gate unless `allow_custom`.
std::expected<std::string, std::string> normalize_model_spec_text(std::string_view json, bool allow_custom,
                                                                  adapters::RolePolicy policy);

}  // namespace tavrel::python
