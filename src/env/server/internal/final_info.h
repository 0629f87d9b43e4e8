// Which info map becomes the final info of an episode that a step ended.
//
// Vectorized environments report the last info of lanes that just finished
// under the infos' "final_info" entry (a per-lane list, or one map), with
// "_final_info" (a per-lane list of booleans) marking which lanes' entries
// count. A single-lane environment may instead report its final info as the
// step's whole infos.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/spaces_pb.h"

namespace tavrel::env {

inline constexpr std::string_view kFinalInfoKey = "final_info";
inline constexpr std::string_view kFinalInfoMaskKey = "_final_info";

// The final info of `lane` among the step's `infos`, as a copy:
// - no infos: none;
// - with a "final_info" entry: only when "_final_info" is a list whose
//   element at the lane is a true bool, or, without "_final_info", when
//   `lane_count` is 1; then a list "final_info" gives its element at the
//   lane if that is a map, a map "final_info" gives itself, anything else
//   none;
// - without "final_info": the whole infos when `lane_count` is 1 (even when
//   empty), otherwise none.
std::optional<wire::spaces_pb::MetaMap> final_info_for_lane(const std::optional<wire::spaces_pb::MetaMap>& infos,
                                                            std::uint32_t lane, std::uint32_t lane_count);

}  // namespace tavrel::env
