// Choosing a lane's final info among a step's infos.
#include "env/server/internal/final_info.h"

#include <string>
#include <variant>

namespace tavrel::env {

using wire::spaces_pb::MetaList;
using wire::spaces_pb::MetaMap;
using wire::spaces_pb::MetaValue;

namespace {

// Returns a pointer into `map`, valid only while that map lives and the entry stays in it, or null
// when the key is absent.
const MetaValue* find_entry(const MetaMap& map, std::string_view key) {
  auto it = map.entries.find(std::string(key));
  return it == map.entries.end() ? nullptr : &it->second;
}

// The list element at `lane`, when `value` is a list that long.
const MetaValue* list_element(const MetaValue& value, std::uint32_t lane) {
  const auto* list = std::get_if<MetaList>(&value.kind);
  if (list == nullptr || lane >= list->items.size()) return nullptr;
  return &list->items[lane];
}

// Only a bool that is true marks the lane. A list too short, a value that is no list and a number
// such as 1.0 all count as unmarked.
bool lane_marked(const MetaValue& mask, std::uint32_t lane) {
  const MetaValue* element = list_element(mask, lane);
  if (element == nullptr) return false;
  const auto* flag = std::get_if<bool>(&element->kind);
  return flag != nullptr && *flag;
}

}  // namespace

std::optional<MetaMap> final_info_for_lane(const std::optional<MetaMap>& infos, std::uint32_t lane,
                                           std::uint32_t lane_count) {
  if (!infos) return std::nullopt;
  const MetaValue* final_info = find_entry(*infos, kFinalInfoKey);
  if (final_info == nullptr) {
    if (lane_count == 1) return *infos;
    return std::nullopt;
  }
  // A mask that is present decides even for a single lane: if it does not mark lane 0 the result
  // is none, with no fallback to the whole infos.
  if (const MetaValue* mask = find_entry(*infos, kFinalInfoMaskKey)) {
    if (!lane_marked(*mask, lane)) return std::nullopt;
  } else if (lane_count != 1) {
    return std::nullopt;
  }
  if (std::holds_alternative<MetaList>(final_info->kind)) {
    // The mask and the list may differ in length, so a marked lane can still have no element here.
    const MetaValue* element = list_element(*final_info, lane);
    if (element == nullptr) return std::nullopt;
    if (const auto* map = std::get_if<MetaMap>(&element->kind)) return *map;
    return std::nullopt;
  }
  if (const auto* map = std::get_if<MetaMap>(&final_info->kind)) return *map;
  return std::nullopt;
}

}  // namespace tavrel::env
