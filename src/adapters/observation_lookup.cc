/*
 * Follows a source path into an observation and returns a pointer to the value found there. The
 * top-level entry is chosen first, then the remaining segments are walked one by one, a string
 * needing a map and an index needing a list. Nothing is copied, so the pointer is good only while
 * the observation lives and that value stays in place.
 */
#include "adapters/observation_lookup.h"

#include <fmt/format.h>

#include <span>

namespace tavrel::adapters {

namespace {

std::string joined_map_keys(const ValueMap& map) {
  std::string out;
  for (const auto& [key, member] : map) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

std::expected<const Value*, std::string> walk_observation_segments(const Value& start,
                                                                   const NodePath& walked) {
  // With no segments to walk, the start value itself is returned.
  const Value* current = &start;
  for (const NodePathSegment& segment : walked.segments) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      const ValueMap* map = current->as_map();
      if (map == nullptr) {
        return std::unexpected(fmt::format("observation path '{}' expected a Dict at '{}', got {}",
                                           walked.display(), *key,
                                           value_kind_word(current->kind())));
      }
      auto it = map->find(*key);
      if (it == map->end()) {
        return std::unexpected(
            fmt::format("observation path '{}' is missing key '{}'; available: [{}]",
                        walked.display(), *key, joined_map_keys(*map)));
      }
      current = &it->second;
    } else {
      const std::size_t index = std::get<std::size_t>(segment);
      const ValueList* list = current->as_list();
      if (list == nullptr) {
        return std::unexpected(fmt::format("observation path '{}' expected a Tuple at [{}], got {}",
                                           walked.display(), index,
                                           value_kind_word(current->kind())));
      }
      // The index is unsigned, so the upper bound is the only check needed; an empty list refuses
      // even index 0.
      if (index >= list->size()) {
        return std::unexpected(
            fmt::format("observation path '{}' index [{}] is out of range (len {})",
                        walked.display(), index, list->size()));
      }
      current = &(*list)[index];
    }
  }
  return current;
}

}  // namespace

std::expected<const Value*, std::string> resolve_observation_path(
    const ObservationMap& observation, const NodePath& source) {
  // The empty check must come first, because front() on an empty vector is undefined.
  const std::string* first_key =
      source.segments.empty() ? nullptr : std::get_if<std::string>(&source.segments.front());
  const std::string_view key = first_key ? std::string_view(*first_key) : kWholeObservationKey;
  auto it = observation.find(key);
  if (it == observation.end()) {
    return std::unexpected(
        fmt::format("observation is missing entry '{}' for source '{}'; available: [{}]", key,
                    source.display(), joined_map_keys(observation)));
  }
  // Under the whole-observation key every segment is walked, also when the
  // path itself starts with a key spelled "<obs>".
  NodePath walked;
  const bool whole = key == kWholeObservationKey;
  // Skipping one segment is valid here: a key other than the reserved one was taken from the first
  // segment, so there is one. For rgb.left[0] the entry is "rgb" and left[0] is walked; for [0].x
  // both segments are walked.
  walked.segments.assign(source.segments.begin() + (whole ? 0 : 1), source.segments.end());
  return walk_observation_segments(it->second, walked);
}

}  // namespace tavrel::adapters
