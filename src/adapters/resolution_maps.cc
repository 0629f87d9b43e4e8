/*
 * Sorts the leaves of a join into one map per leaf type, keyed by role, and gives up at the first
 * role that occurs twice within a type. A single template walks the same leaf list once per type
 * and keeps only the matching variant alternative. Roles on unrecognized leaves go to a map of
 * their own, which a later check reads to explain why a needed role cannot be served.
 */
#include "adapters/resolution_maps.h"

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace tavrel::adapters {

namespace {

template <class Leaf, class Map, class Value>
std::expected<void, std::string> resolution_map_pass(const JoinedTags& joined, std::string_view what, Map& map,
                                                     Value value_of) {
  for (const JoinedLeaf& leaf : joined.leaves) {
    const Leaf* typed = std::get_if<Leaf>(&leaf);
    if (typed == nullptr) continue;
    // emplace keeps the first entry and reports false on a repeat, so no separate lookup is
    // needed. Uniqueness holds per map only: an image and a state may share a role.
    if (!map.emplace(typed->role, value_of(*typed)).second) {
      return std::unexpected(fmt::format("duplicate env {} role {}", what, base::debug_quote(typed->role)));
    }
  }
  return {};
}

}  // namespace

std::expected<ResolutionMaps, std::string> build_resolution_maps(const JoinedTags& joined) {
  ResolutionMaps maps;
  // The auto return type yields a copy, so the maps hold no references into `joined`.
  const auto itself = [](const auto& leaf) { return leaf; };
  if (auto ok = resolution_map_pass<JoinedImage>(joined, "image", maps.cameras, itself); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = resolution_map_pass<JoinedState>(joined, "state", maps.states, itself); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = resolution_map_pass<JoinedText>(joined, "text", maps.texts,
                                                [](const JoinedText& leaf) { return leaf.path; });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (const UnrecognizedLeaf& leaf : joined.unrecognized) {
    if (leaf.role) maps.unrecognized_kinds.insert_or_assign(*leaf.role, leaf.kind);
  }
  return maps;
}

std::expected<void, std::string> check_unrecognized_role(const ResolutionMaps& maps, const NodePath& input_path,
                                                         std::string_view role) {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  const auto found = maps.unrecognized_kinds.find(role);
  if (found == maps.unrecognized_kinds.end()) return {};
  return std::unexpected(fmt::format(
      "model input {} needs role {} but the env declares it as unrecognized observation kind {}; upgrade the runtime",
      base::debug_quote(input_path.display()), base::debug_quote(role), base::debug_quote(found->second)));
}

}  // namespace tavrel::adapters
