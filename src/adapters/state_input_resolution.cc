/*
 * Plans one state input before any observation exists, by matching each part's role with the
 * leaves the environment offers. A matched part goes through encoding negotiation and width checks
 * and becomes a reading piece; an unmatched optional part becomes zeros, and an unmatched required
 * part is an error. The pieces keep the order of the parts, which fixes the layout of the final
 * vector. Settings for the whole input are copied into the plan at the end.
 */
#include "adapters/state_input_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug_quote.h"

namespace tavrel::adapters {

namespace {

// An absent range stays absent, which tells the runtime to skip the remap. The two overloads let
// model parts and env leaves, which hold different range types, end in the same plan type.
std::optional<PlanRange> state_plan_range(const std::optional<SpecRange>& r) {
  if (!r) return std::nullopt;
  return PlanRange{r->min, r->max};
}

std::optional<PlanRange> state_plan_range(const std::optional<BoundsPair>& r) {
  if (!r) return std::nullopt;
  return PlanRange{r->first, r->second};
}

// List order is preference order, and unknown names are passed over. Null means that no entry was
// recognized, an empty list included, so callers must test the result before they dereference it.
const RotationEncoding* first_recognized(const EncodingPreference& p) {
  for (const EncodingName& entry : p.entries) {
    if (const RotationEncoding* e = entry.known()) return e;
  }
  return nullptr;
}

// Used once no entry was recognized, so listing them all names exactly the unknown ones.
std::string every_entry_text(const EncodingPreference& p) {
  std::vector<std::string> texts;
  for (const EncodingName& entry : p.entries) texts.emplace_back(entry.text());
  return format_name_list(texts);
}

// Both members are set or both are empty. The caller relies on this when it dereferences them
// after finding them different.
struct Negotiated {
  std::optional<RotationEncoding> source;
  std::optional<RotationEncoding> target;
};

// Encoding negotiation of one state part with its env leaf.
std::expected<Negotiated, std::string> negotiate_state_encoding(const std::string& quoted_role,
                                                                const std::optional<EncodingPreference>& env,
                                                                const std::optional<EncodingPreference>& model) {
  // With no encoding on either side the values are plain numbers. One side alone is refused,
  // because the values could then be in a layout the other side does not expect.
  if (!env && !model) return Negotiated{};
  if (!env || !model) {
    return std::unexpected(fmt::format(
        "state role {}: cannot convert encoding {} to {}; both sides must declare a rotation encoding", quoted_role,
        encoding_names(env), encoding_names(model)));
  }
  const RotationEncoding* source = first_recognized(*env);
  if (source == nullptr) {
    return std::unexpected(fmt::format(
        "state role {}: env declares only unrecognized rotation encoding(s) {}; upgrade the runtime to one that "
        "recognizes them",
        quoted_role, every_entry_text(*env)));
  }
  const RotationEncoding* model_first = first_recognized(*model);
  if (model_first == nullptr) {
    return std::unexpected(fmt::format(
        "state role {}: model declares only unrecognized rotation encoding(s) {}; upgrade the runtime to one that "
        "recognizes them",
        quoted_role, every_entry_text(*model)));
  }
  // The model's own order matters only if it does not name the source. With env [rot9d,
  // quat_wxyz], where rot9d is unknown, and model [rot6d, quat_wxyz], the source is quat_wxyz and
  // so is the target, though the model lists rot6d first.
  const bool model_names_source = std::ranges::any_of(
      model->entries, [&](const EncodingName& entry) { return entry.known() && *entry.known() == *source; });
  return Negotiated{*source, model_names_source ? *source : *model_first};
}

// The piece of a part whose role the env offers as `leaf`.
std::expected<StatePiece, std::string> offered_state_piece(const StatePart& part, const JoinedState& leaf) {
  const std::string role = base::debug_quote(part.role);
  std::optional<EncodingPreference> model_pref;
  if (part.encoding) {
    if (const auto* pref = std::get_if<EncodingPreference>(&*part.encoding)) {
      model_pref = *pref;
    } else {
      const CustomEncoding& custom = std::get<CustomEncoding>(*part.encoding);
      if (!custom.from_base) {
        return std::unexpected(fmt::format("state role {}: an observation custom encoding needs from_base", role));
      }
      if (part.dim || part.index) {
        return std::unexpected(
            fmt::format("state role {}: a custom encoding cannot also set dim or index (they would change its width)", role));
      }
      // A one-entry preference sends the custom encoding's base through the same negotiation as a
      // plain encoding.
      model_pref = EncodingPreference{{EncodingName{custom.base}}};
    }
  }
  auto negotiated = negotiate_state_encoding(role, leaf.encoding, model_pref);
  if (!negotiated) return std::unexpected(std::move(negotiated.error()));
  const std::string leaf_path = base::debug_quote(leaf.path.display());
  // The width the part sees once any conversion is done; the index and dim checks below are made
  // against it.
  std::uint32_t width = leaf.dim;
  // Two empty encodings compare equal, so the block runs only when both are set. When they match,
  // the leaf's dim is taken as it stands.
  if (negotiated->source != negotiated->target) {
    const std::uint32_t source_width = rotation_encoding_width(*negotiated->source);
    if (leaf.dim != source_width) {
      return std::unexpected(fmt::format("state role {}: env feature {} declares {} dims but encoding {} has {}", role,
                                         leaf_path, leaf.dim,
                                         base::debug_quote(rotation_encoding_name(*negotiated->source)), source_width));
    }
    // A 4-wide quaternion converted to rot6d becomes 6 wide, so index 5 is then accepted and index
    // 6 refused.
    width = rotation_encoding_width(*negotiated->target);
  }
  if (part.index && *part.index >= width) {
    return std::unexpected(fmt::format("state role {}: index {} is out of range for the width-{} source feature {}",
                                       role, *part.index, width, leaf_path));
  }
  // A smaller dim is allowed and keeps the leading values; only asking for more than the width
  // fails.
  if (part.dim && width < *part.dim) {
    return std::unexpected(fmt::format("state role {}: requested {} dims but the source feature {} has width {}", role,
                                       *part.dim, leaf_path, width));
  }
  StatePiece piece;
  piece.source_path = leaf.path;
  piece.source_range = state_plan_range(leaf.range);
  piece.field_offset = leaf.offset;
  // The runtime cuts [offset, offset + src_dim), so the two fields go together. A leaf without an
  // offset is read whole.
  if (leaf.offset) piece.src_dim = leaf.dim;
  piece.model_range = state_plan_range(part.range);
  piece.dim = part.dim;
  piece.index = part.index;
  piece.source_encoding = negotiated->source;
  piece.target_encoding = negotiated->target;
  return piece;
}

// The zero piece of an optional part whose role the env lacks.
std::expected<StatePiece, std::string> zero_state_piece(const StatePart& part, const NodePath& input_path) {
  std::optional<std::uint32_t> width;
  // The order matches the runtime, where an index wins over a dim: a part with index 2 takes up
  // one value, whatever its dim.
  if (part.index) {
    width = 1;
  } else if (part.dim) {
    width = *part.dim;
  } else if (part.encoding) {
    // resolve_state_input refuses an optional custom encoding before it gets here, so only a
    // preference list can supply a width. If none of its names is recognized, the width stays
    // empty and the error below follows.
    if (const auto* pref = std::get_if<EncodingPreference>(&*part.encoding)) {
      if (const RotationEncoding* e = first_recognized(*pref)) width = rotation_encoding_width(*e);
    }
  }
  if (!width) {
    return std::unexpected(fmt::format("model input {}: optional state role {} needs dim, index, or encoding to size its zero fill",
                                       base::debug_quote(input_path.display()), base::debug_quote(part.role)));
  }
  // No range is copied, so the zeros reach the model as plain 0 and are not remapped.
  StatePiece piece;
  piece.zero_fill = true;
  piece.dim = *width;
  return piece;
}

}  // namespace

std::expected<StatePlan, std::string> resolve_state_input(const StateWire& input, const NodePath& path,
                                                          const ResolutionMaps& maps) {
  StatePlan plan;
  plan.input_path = path;
  for (const StatePart& part : input.components) {
    // These checks come before the role lookup, so a misused custom encoding is reported whether
    // or not the env offers the role.
    if (part.encoding && std::holds_alternative<CustomEncoding>(*part.encoding)) {
      const std::string role = base::debug_quote(part.role);
      if (input.components.size() > 1) {
        return std::unexpected(fmt::format(
            "state role {}: a custom encoding must be the sole part of its input; a multi-part concat's offsets are "
            "env-dependent",
            role));
      }
      if (part.optional) {
        return std::unexpected(
            fmt::format("state role {}: a custom encoding cannot be optional (its host-side repack has no zero form)", role));
      }
    }
    // A placeholder error; each branch below assigns the real result.
    std::expected<StatePiece, std::string> piece = std::unexpected(std::string());
    if (const auto leaf = maps.states.find(part.role); leaf != maps.states.end()) {
      piece = offered_state_piece(part, leaf->second);
    } else {
      // This must come before the optional test. Otherwise a role the env does declare, but as a
      // kind the runtime does not recognize, would quietly turn into zeros.
      if (auto ok = check_unrecognized_role(maps, path, part.role); !ok) return std::unexpected(std::move(ok.error()));
      if (part.optional) {
        piece = zero_state_piece(part, path);
      } else {
        piece = std::unexpected(fmt::format("model input {} needs state role {} but the env offers {}",
                                            base::debug_quote(path.display()), base::debug_quote(part.role),
                                            format_name_list(resolution_map_roles(maps.states))));
      }
    }
    if (!piece) return std::unexpected(std::move(piece.error()));
    plan.pieces.push_back(std::move(*piece));
  }
  // Copied as declared. The dtype, reshape and pad_to are checked later, when apply_state_plan
  // runs the plan.
  plan.dtype = input.dtype;
  plan.reshape = input.reshape;
  plan.pad_to = input.pad_to;
  plan.container = input.container;
  return plan;
}

}  // namespace tavrel::adapters
