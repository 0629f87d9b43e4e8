/*
 * Checks final_info_for_lane with one table of cases, each giving the infos, the lane, the lane
 * count and the expected map or none. The small builders below keep the nested values readable.
 */
#include "env/server/internal/final_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::env {
namespace final_info_test {

using wire::spaces_pb::MetaList;
using wire::spaces_pb::MetaMap;
using wire::spaces_pb::MetaValue;

// Takes the entries by value, so moving the values out affects only this function's own copy.
MetaMap map_of(std::vector<std::pair<std::string, MetaValue>> entries) {
  MetaMap m;
  for (auto& [k, v] : entries) m.entries.emplace(k, std::move(v));
  return m;
}
MetaValue list_of(std::vector<MetaValue> items) { return MetaValue{MetaList{std::move(items)}}; }
// Stores a double, which lets the table use num(1.0) as a mask element that looks true but is no
// bool.
MetaValue num(double x) { return MetaValue{x}; }
MetaValue flag(bool b) { return MetaValue{b}; }
MetaValue nested(MetaMap m) { return MetaValue{std::move(m)}; }

TEST(FinalInfoForLane, ChoosesTheLanesShareOfTheInfos) {
  const MetaMap plain = map_of({{"score", num(1.0)}});
  const MetaMap first = map_of({{"a", num(1.0)}});
  const MetaMap second = map_of({{"b", num(2.0)}});
  // Only lane 1 is marked, so lane 1 of 2 gets {"b": 2.0} and lane 0 gets none although its
  // element is a valid map. Asked for lane 2 of 3, the two-element mask has no entry and the
  // answer is none.
  const MetaMap vector_infos =
      map_of({{"final_info", list_of({nested(first), nested(second)})},
              {"_final_info", list_of({flag(false), flag(true)})}});
  const MetaMap own = map_of({{"final_info", nested(second)}});

  struct Case {
    std::optional<MetaMap> infos;
    std::uint32_t lane;
    std::uint32_t lanes;
    // An absent result and an empty map are different answers here, as the case with empty infos
    // relies on.
    std::optional<MetaMap> expected;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, 0, 1, std::nullopt, "no infos"},
      {plain, 0, 1, plain, "one lane without final_info: the whole infos"},
      {MetaMap{}, 0, 1, MetaMap{}, "one lane, empty infos: still the whole (empty) infos"},
      {plain, 0, 2, std::nullopt, "two lanes without final_info: none"},
      {vector_infos, 1, 2, second, "marked lane gets its element"},
      {vector_infos, 0, 2, std::nullopt, "unmarked lane gets none"},
      {vector_infos, 2, 3, std::nullopt, "mask shorter than the lane"},
      {own, 0, 1, second, "one lane, a map final_info without mask: that map"},
      {own, 0, 2, std::nullopt, "several lanes need the mask"},
      {map_of({{"final_info", nested(second)}, {"_final_info", list_of({flag(true)})}}), 0, 2, second,
       "a marked lane with a map final_info"},
      {map_of({{"final_info", num(3.0)}}), 0, 1, std::nullopt, "final_info neither list nor map"},
      {map_of({{"final_info", list_of({num(1.0)})}}), 0, 1, std::nullopt, "list element not a map"},
      {map_of({{"final_info", list_of({nested(first)})}, {"_final_info", list_of({num(1.0)})}}), 0, 1,
       std::nullopt, "mask element not a bool"},
      {map_of({{"final_info", list_of({nested(first)})}, {"_final_info", flag(true)}}), 0, 1, std::nullopt,
       "mask not a list"},
  };
  // The reason text is printed on failure, since the loop reports the same source line for every
  // case.
  for (const Case& c : cases) {
    EXPECT_EQ(final_info_for_lane(c.infos, c.lane, c.lanes), c.expected) << c.why;
  }
}

}  // namespace final_info_test
}  // namespace tavrel::env
