// The low-level reader and writer: varint sizes agree with the bytes
// written at every length boundary, fixed-width numbers are little-endian,
// and skipping groups spends the nesting budget level by level.
#include "wire/proto_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "wire/proto_testing.h"
#include "wire/proto_writer.h"

namespace tavrel::wire {
namespace proto_reader_test {

using testing::bytes_of;
using testing::shared;

TEST(ProtoWriter, VarintLengthMatchesBytesAtEveryBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    for (std::uint64_t value :
         {bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1,
          bits == 64 ? std::uint64_t{0} : std::uint64_t{1} << bits}) {
      std::vector<std::byte> out;
      ProtoWriter(out).put_varint(value);
      EXPECT_EQ(varint_len(value), out.size()) << value;
      ProtoReader r(shared(out));
      auto back = r.read_varint();
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, value);
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(ProtoWriter, FixedWidthIsLittleEndian) {
  std::vector<std::byte> out;
  ProtoWriter w(out);
  w.put_fixed64(0x0102030405060708ull);
  w.put_fixed32(0x0A0B0C0Du);
  EXPECT_EQ(out, bytes_of({8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  ProtoReader r(shared(out));
  EXPECT_EQ(*r.read_fixed64(), 0x0102030405060708ull);
  EXPECT_EQ(*r.read_fixed32(), 0x0A0B0C0Du);
}

// `depth` groups of field 1 inside one another, each closed properly.
std::vector<std::byte> nested_groups(int depth) {
  std::vector<std::byte> out;
  for (int i = 0; i < depth; ++i) out.push_back(std::byte{0x0B});
  for (int i = 0; i < depth; ++i) out.push_back(std::byte{0x0C});
  return out;
}

TEST(ProtoReader, SkippingNestedGroupsSpendsTheBudget) {
  struct Row {
    int depth;
    int budget;
    bool skips;
  };
  // The outer group is skipped at the given budget, each inner one with one less.
  for (const Row& row : {Row{1, 1, true}, Row{3, 3, true}, Row{4, 3, false}, Row{100, 100, true},
                         Row{101, 100, false}}) {
    ProtoReader r(shared(nested_groups(row.depth)));
    auto key = r.read_key();
    ASSERT_TRUE(key.has_value());
    auto skipped = r.skip_field(*key, row.budget);
    EXPECT_EQ(skipped.has_value(), row.skips) << row.depth;
    if (skipped) {
      EXPECT_EQ(r.remaining(), 0u);
    } else {
      EXPECT_EQ(skipped.error().description(), "recursion limit reached");
    }
  }
}

TEST(ProtoReader, SharedViewsPointIntoTheBuffer) {
  auto buffer = shared(bytes_of({0x03, 'x', 'y', 'z'}));
  ProtoReader r(buffer);
  auto view = r.read_length_delimited();
  ASSERT_TRUE(view.has_value());
  auto piece = r.share(*view);
  EXPECT_EQ(piece.data(), buffer.data() + 1);
  EXPECT_EQ(piece.chars(), "xyz");
}

}  // namespace proto_reader_test
}  // namespace tavrel::wire
