// InfoMap to and from the wire MetaMap: every kind, Null as a value without
// kind, and key order at every depth whatever order the entries arrived in.
#include "wire/info_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire {
namespace info_map_test {

using testing::bytes_of;
using testing::concat;

// Checks the conversions from three sides: a lone null in each direction, a record of every kind
// sent through the real encoder and decoder, and bytes built by hand. The hand-built case is
// needed because a record is already sorted and so cannot supply entries in reverse order. The
// helpers between the tests assemble those bytes from the inside out, each level prefixed with its
// tag and length.
TEST(InfoValueWire, NullIsAValueWithoutKindBothWays) {
  const spaces_pb::MetaValue wire = info_value_to_wire(InfoValue(InfoNull{}));
  EXPECT_EQ(wire.kind.index(), 0u);
  EXPECT_EQ(info_value_from_wire(spaces_pb::MetaValue{}), InfoValue(InfoNull{}));
}

TEST(InfoMapWire, EveryKindRoundTripsThroughTheBytes) {
  // The nested list and map make the conversions recurse, with a Null inside each. The zero byte
  // and the non-ASCII letter would expose handling that stops at a terminator or assumes ASCII.
  const InfoMap record = {
      {"bool", InfoValue(true)},
      {"bytes", InfoValue(InfoBytes(bytes_of({0, 0xFF})))},
      {"int", InfoValue(std::int64_t{-7})},
      {"list", InfoValue(InfoList{InfoValue(InfoNull{}), InfoValue(std::string("x")),
                                  InfoValue(InfoList{InfoValue(1.5)})})},
      {"map", InfoValue(InfoMap{{"inner", InfoValue(InfoNull{})}, {"n", InfoValue(0.25)}})},
      {"none", InfoValue(InfoNull{})},
      {"number", InfoValue(-0.0)},
      {"text", InfoValue(std::string("héllo"))},
  };
  const spaces_pb::MetaMap wire{infos_to_wire(record)};
  auto decoded = proto::decode_message<spaces_pb::MetaMap>(testing::shared(proto::encode_to_vector(wire)));
  // Must be an ASSERT: the next line dereferences the result, which holds no message after a
  // failed decode.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(infos_from_wire(decoded->entries), record);
}

// One MetaMap entry as written on the wire: field 1, {1: key, 2: value}.
std::vector<std::byte> entry(const std::string& key, const std::vector<std::byte>& value) {
  // A tag is field number times 8 plus wire type, so 0x0A is field 1 and 0x12 field 2, both
  // length-delimited. Each length is written as one byte, which is a valid varint only below 128.
  // entry("y", integer(2)) has the 7-byte body 0A 01 79 12 02 08 02 and comes out as 9 bytes.
  auto body = concat(concat(bytes_of({0x0A, static_cast<int>(key.size())}), bytes_of(key)),
                     concat(bytes_of({0x12, static_cast<int>(value.size())}), value));
  return concat(bytes_of({0x0A, static_cast<int>(body.size())}), body);
}

// Tag 0x08 is field 1 as a varint; v has to be 0 to 127 to fit the single byte.
std::vector<std::byte> integer(int v) { return bytes_of({0x08, v}); }

TEST(InfoMapWire, EntriesComeOutSortedAlsoInsideLists) {
  // {"z": 1, "a": [ {"y": 2, "b": 3} ]}, every map written in reverse order.
  const auto inner_map = concat(entry("y", integer(2)), entry("b", integer(3)));
  // The two inner entries take 9 bytes each, so the length here is 18 and the item 20 bytes; the
  // next two wrappers add 2 bytes each, giving 22 and 24, all within the one-byte length limit.
  const auto list_item = concat(bytes_of({0x3A, static_cast<int>(inner_map.size())}), inner_map);  // map (7)
  const auto list = concat(bytes_of({0x0A, static_cast<int>(list_item.size())}), list_item);      // items (1)
  const auto list_value = concat(bytes_of({0x32, static_cast<int>(list.size())}), list);           // list (6)
  const auto bytes = concat(entry("z", integer(1)), entry("a", list_value));

  auto decoded = proto::decode_message<spaces_pb::MetaMap>(testing::shared(bytes));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const InfoMap record = infos_from_wire(decoded->entries);

  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "z"}));
  const auto& items = std::get<InfoList>(record.at("a").kind);
  // Stops the test before items[0] is read from an empty list.
  ASSERT_EQ(items.size(), 1u);
  std::vector<std::string> inner_keys;
  for (const auto& [key, value] : std::get<InfoMap>(items[0].kind)) inner_keys.push_back(key);
  EXPECT_EQ(inner_keys, (std::vector<std::string>{"b", "y"}));
}

}  // namespace info_map_test
}  // namespace tavrel::wire
