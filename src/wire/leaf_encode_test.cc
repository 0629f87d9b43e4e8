// Leaf encoding refusals: kinds, tensor types, integer ranges and lengths,
// each with its exact text, and the strides they are measured against.
#include "wire/leaf_encode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"
#include "wire/leaf_layout.h"
#include "wire/leaf_scalars.h"

namespace tavrel::wire {
namespace leaf_encode_test {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;
using namespace spaces::testing;

// The box has no bounds because leaf encoding never reads them; only the dtype and the exact shape
// decide whether a tensor is accepted.
SpaceSpec box(Dims shape, DType dtype) {
  return box_record(std::move(shape), dtype, spaces::UnboundedBounds{});
}
// The 1000 given to the record plays no part in encoding, and the dtype is replaced afterwards. A
// value is therefore refused by the range of `dtype` alone.
SpaceSpec discrete(DType dtype) {
  SpaceSpec spec = discrete_record(1000);
  spec.dtype = dtype;
  return spec;
}
// Only the number of entries in nvec reaches the byte format: {3, 3} under Int16 makes a stride of
// 2 x 2 = 4 bytes. The entries themselves do not limit the values encoded.
SpaceSpec multi_discrete(std::vector<std::int64_t> nvec, DType dtype) {
  SpaceSpec spec = multi_discrete_record(std::move(nvec));
  spec.dtype = dtype;
  return spec;
}

// Gives a tensor of n zero bytes. The caller keeps n equal to the product of `shape`; value()
// throws if the tensor could not be built.
spaces::Tensor u8_tensor(std::size_t n, Dims shape) {
  std::vector<std::byte> bytes(n);
  return spaces::tensor_from_bytes(bytes, std::move(shape), DType::Uint8).value();
}

// Each row goes through the whole-value encoder, so the expected text includes the prefix of the
// error kind. Where a row breaks two rules, the text also fixes which one is reported first.
TEST(EncodeSpaceValue, Refusals) {
  struct Row {
    const char* why;
    SpaceSpec spec;
    std::vector<ValueTree> lanes;
    std::string error;
  };
  std::vector<Row> rows;
  // Both shapes hold three floats, 12 bytes, so a comparison of lengths would let this through;
  // the shapes themselves must be equal.
  rows.push_back({"shape differs", box({3, 1}, DType::Float32),
                  {ValueTree::tensor(f32_tensor({1, 2, 3}))},
                  "encode error: box leaf Float32[3] does not match spec Float32[3, 1]"});
  // The tensor has 7056 bytes against a stride of 28224, yet the dtype is what gets reported,
  // since the box check comes before any length check.
  rows.push_back({"dtype differs", box({84, 84}, DType::Float32),
                  {ValueTree::tensor(u8_tensor(84 * 84, {84, 84}))},
                  "encode error: box leaf Uint8[84, 84] does not match spec Float32[84, 84]"});
  // An empty shape has one element, so both sides are 4 bytes long and differ only in rank.
  rows.push_back({"scalar shape", box({}, DType::Float32), {ValueTree::tensor(f32_tensor({1}))},
                  "encode error: box leaf Float32[1] does not match spec Float32[]"});
  // 256 is one past the largest Uint8. A Discrete lane's length is the element size whatever its
  // value, so the length scan passes and the refusal comes when the lane is written.
  rows.push_back({"Uint8 Discrete of 256", discrete(DType::Uint8), {ValueTree::discrete(256)},
                  "out of range: value 256 is out of range for Uint8"});
  rows.push_back({"negative Uint64 Discrete", discrete(DType::Uint64), {ValueTree::discrete(-1)},
                  "out of range: value -1 is out of range for Uint64"});
  // The first entry fits and 200 exceeds 127, so the check has to go through all entries of the
  // lane.
  rows.push_back({"second MultiDiscrete entry out of Int8", multi_discrete({3, 3}, DType::Int8),
                  {ValueTree::multi_discrete({1, 200})},
                  "out of range: value 200 is out of range for Int8"});
  // A kind that does not pair with the leaf has no length at all, which sends the lane to
  // encode_leaf for its error before a slab is allocated.
  rows.push_back({"tensor under a Discrete leaf", discrete(DType::Int64),
                  {ValueTree::tensor(f32_tensor({1}))},
                  "encode error: value kind did not match leaf space Discrete"});
  // The text is one byte long and so is the stride; the kind must be refused even when the sizes
  // happen to agree.
  rows.push_back({"text under a Box leaf", box({1}, DType::Uint8), {ValueTree::text("x")},
                  "encode error: value kind did not match leaf space Box"});
  // Lane 0 is a proper text, so the refusal depends on every lane being looked at. That happens
  // while the slab's size is added up, before anything is written.
  rows.push_back({"number under a Text leaf", text_record("", 0, 9),
                  {ValueTree::text("ok"), ValueTree::discrete(1)},
                  "encode error: expected Text leaf in batch"});
  // Lane 1 stops the length scan, which then encodes lanes 0 and 1 in order. Lane 0 passes with 4
  // bytes, so the message names lane 1.
  rows.push_back({"short flag list in lane 1", multi_binary_record({4}),
                  {ValueTree::multi_binary({1, 1, 1, 1}), ValueTree::multi_binary({1, 0, 1})},
                  "length mismatch: batch lane 1 leaf: got 3 bytes, expected stride 4"});
  // Three Int16 entries take 6 bytes, while the two in nvec allow 4.
  rows.push_back({"MultiDiscrete with one entry too many", multi_discrete({3, 3}, DType::Int16),
                  {ValueTree::multi_discrete({1, 1, 1})},
                  "length mismatch: batch lane 0 leaf: got 6 bytes, expected stride 4"});
  // Lane 1 would fail its range check with 300, but the scan stops at lane 0, whose two bytes do
  // not fit a stride of one.
  rows.push_back({"lanes in order: lane 0's length before lane 1's range",
                  multi_discrete({3}, DType::Uint8),
                  {ValueTree::multi_discrete({1, 2}), ValueTree::multi_discrete({300})},
                  "length mismatch: batch lane 0 leaf: got 2 bytes, expected stride 1"});
  // This lane is both too long and out of range. encode_leaf checks the integers before it has any
  // bytes to measure, so the range error wins.
  rows.push_back({"within a lane the range comes before the length",
                  multi_discrete({3}, DType::Uint8), {ValueTree::multi_discrete({300, 1})},
                  "out of range: value 300 is out of range for Uint8"});
  rows.push_back({"lane without a dict key",
                  dict_record({{"x", discrete(DType::Int64)}}),
                  {ValueTree::dict({})}, "encode error: $: dict missing key x"});
  // The stride is asked for before any lane is read, so the leaf's own error comes out, worded as
  // a decode error even though this is encoding.
  rows.push_back({"unset leaf spec", tuple_record({kindless_record()}),
                  {ValueTree::tuple({ValueTree::discrete(1)})},
                  "decode error: no fixed numel for Unspecified"});
  // The slab is sized from the spec: a huge shape with small values must be
  // refused without reserving the huge buffer first.
  rows.push_back({"huge shape, small value", multi_binary_record({1ll << 40}),
                  {ValueTree::multi_binary({1, 0, 1})},
                  "length mismatch: batch lane 0 leaf: got 3 bytes, expected stride 1099511627776"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto encoded = encode_space_value(row.lanes, row.spec);
    // This must stop the test, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message(), row.error);
  }
}

// Calls encode_leaf directly, so no stride is compared and the bytes of one value are seen as they
// are.
TEST(EncodeLeaf, LaneBytes) {
  struct Row {
    const char* why;
    SpaceSpec leaf;
    ValueTree value;
    std::vector<std::uint8_t> bytes;
  };
  // Worked values: 0x0102 puts its low byte 2 first; 1 as a Float32 is 0x3f800000, again low byte
  // first; -1 as an Int16 is 0xffff. The flag 2 stays 2, since flags are copied and not reduced to
  // 0 or 1.
  const std::vector<Row> rows = {
      {"Int64 little-endian", discrete(DType::Int64), ValueTree::discrete(0x0102),
       {2, 1, 0, 0, 0, 0, 0, 0}},
      {"float dtype gets the converted value", discrete(DType::Float32), ValueTree::discrete(1),
       {0, 0, 0x80, 0x3f}},
      {"Bool Discrete", discrete(DType::Bool), ValueTree::discrete(1), {1}},
      {"flags kept as they are", multi_binary_record({3}), ValueTree::multi_binary({0, 2, 1}),
       {0, 2, 1}},
      {"Int16 MultiDiscrete", multi_discrete({5, 5}, DType::Int16),
       ValueTree::multi_discrete({-1, 3}), {0xff, 0xff, 3, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto bytes = encode_leaf(row.value, row.leaf);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + bytes->size()), row.bytes);
  }
}

// Lanes that lie end to end in one buffer (a backend's batch, or lanes
// decoded from a received slab) become the slab without a copy; any other
// arrangement is copied in lane order. Either way the slab holds the lanes'
// bytes in lane order.
TEST(EncodeLeafSlab, LanesEndToEndAreSharedOthersCopiedInLaneOrder) {
  // One lane is 2 x 3 Uint8 elements, 6 bytes. The four lanes hold the values 1 to 24, all
  // different, so a misplaced lane shows up in the comparison.
  constexpr std::size_t kStride = 6;
  std::vector<std::byte> batch_bytes(4 * kStride);
  for (std::size_t i = 0; i < batch_bytes.size(); ++i) batch_bytes[i] = static_cast<std::byte>(i + 1);
  const spaces::Tensor batch =
      spaces::tensor_from_vec(std::vector<std::byte>(batch_bytes), {4, 2, 3}, DType::Uint8).value();
  const std::byte* const batch_data = batch.storage().bytes().data();
  // Each lane is a view into the batch's storage, not a copy: lane 2 starts at byte 12.
  auto lane = [&](std::size_t index) {
    return ValueTree::tensor(
        spaces::tensor_new(batch.storage(), DType::Uint8, {2, 3}, std::nullopt, index * kStride).value());
  };
  const SpaceSpec leaf = box({2, 3}, DType::Uint8);

  struct Row {
    const char* why;
    std::vector<std::size_t> lanes;
    bool shared;
  };
  // Sharing needs each lane to start where the one before it ends. Lanes {1, 2} start at bytes 6
  // and 12 and qualify; {0, 2} leave bytes 6 to 11 out, and {2, 2, 2} start at 12 every time.
  const std::vector<Row> rows = {
      {"consecutive views of one batch", {0, 1, 2, 3}, true},
      {"a consecutive run starting inside the batch", {1, 2}, true},
      {"reversed", {3, 2, 1, 0}, false},
      {"one lane repeated", {2, 2, 2}, false},
      {"a gap between lanes", {0, 2}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<ValueTree> values;
    std::vector<std::byte> expected;
    for (std::size_t index : row.lanes) {
      values.push_back(lane(index));
      expected.insert(expected.end(), batch_bytes.begin() + index * kStride,
                      batch_bytes.begin() + (index + 1) * kStride);
    }
    // The pointers are taken only once `values` is complete, because a growing vector moves its
    // elements and would leave them dangling.
    std::vector<const ValueTree*> lanes;
    for (const ValueTree& value : values) lanes.push_back(&value);
    auto slab = encode_leaf_slab(lanes, leaf);
    ASSERT_TRUE(slab.has_value()) << slab.error().message();
    values.clear();  // the slab keeps what it shares alive by itself
    ASSERT_EQ(slab->size(), expected.size());
    EXPECT_EQ(std::vector<std::byte>(slab->data(), slab->data() + slab->size()), expected);
    // The address tells sharing from copying: for lanes {1, 2} a shared slab begins at byte 6 of
    // the batch, while a copied one lies in a buffer of its own.
    EXPECT_EQ(slab->data() == batch_data + row.lanes.front() * kStride, row.shared);
  }

  // Lanes decoded from a received slab are sent on as that slab.
  spaces_pb::SpaceValue received;
  // The lane count 4 has to be passed to the decoder, since a fixed slab carries no header to read
  // it from.
  received.leaves.push_back(base::SharedBytes::copy_of(batch_bytes));
  auto decoded = decode_space_value(received, leaf, 4);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  auto sent = encode_space_value(*decoded, leaf);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_EQ(sent->leaves.size(), 1u);
  // An equal start address proves that nothing was copied, but a shorter view would have it too,
  // so the slabs are also compared as a whole.
  EXPECT_EQ(sent->leaves[0].data(), received.leaves[0].data());
  EXPECT_EQ(sent->leaves[0], received.leaves[0]);
}

TEST(LeafStride, PerKind) {
  struct Row {
    SpaceSpec leaf;
    std::uint64_t stride;
  };
  SpaceSpec wide_flags = multi_binary_record({2, 3});
  wide_flags.dtype = DType::Int64;  // one byte per flag whatever the dtype
  // Edge cases among the rows: {} counts as one element, so Float64 gives 8; a zero dimension
  // gives a stride of 0, not an error; three nvec entries of 4 bytes give 12 whatever their
  // values.
  const std::vector<Row> rows = {
      {box({84, 84, 3}, DType::Uint8), 21168},
      {box({7}, DType::Float32), 28},
      {box({}, DType::Float64), 8},
      {box({5, 0}, DType::Float64), 0},
      {discrete(DType::Int16), 2},
      {wide_flags, 6},
      {multi_discrete({2, 2, 2}, DType::Int32), 12},
  };
  for (const Row& row : rows) {
    auto stride = leaf_stride(row.leaf);
    ASSERT_TRUE(stride.has_value()) << stride.error().message();
    EXPECT_EQ(*stride, row.stride);
  }
  // A text's length differs from lane to lane and a tuple has no elements of its own, so neither
  // has a stride.
  EXPECT_EQ(leaf_stride(text_record("", 0, 1)).error().message(),
            "decode error: no fixed numel for Text");
  EXPECT_EQ(leaf_stride(tuple_record({})).error().message(),
            "decode error: no fixed numel for Tuple");
}

TEST(LeafScalars, Conversions) {
  EXPECT_EQ(encode_scalar_ints(std::vector<std::int64_t>{1}, DType::Unspecified).error().message(),
            "encode error: unsupported scalar encoding for dtype Unspecified");
  const std::vector<std::uint8_t> flag_bytes = {0, 9, 255};
  // Any non-zero byte reads as 1, unlike encoding, which keeps a flag's byte.
  EXPECT_EQ(bytes_to_bools(std::as_bytes(std::span(flag_bytes))),
            (std::vector<std::uint8_t>{0, 1, 1}));
  // -2^63 is the lowest value accepted; the bound itself belongs to the range.
  EXPECT_EQ(scalar_to_int(spaces::Scalar::from_float(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(scalar_to_int(spaces::Scalar::from_float(-std::numeric_limits<double>::infinity())).error().message(),
            "decode error: non-finite value -inf is not a valid integer");
  // Three bytes hold one and a half Int16 elements; the element reader's message is passed on as a
  // decode error.
  EXPECT_EQ(decode_scalar_ints(std::vector<std::byte>(3), DType::Int16).error().message(),
            "decode error: byte length 3 is not a multiple of element size 2 for Int16");
}

}  // namespace leaf_encode_test
}  // namespace tavrel::wire
