// Leaf value codec: round trips of whole batches, the exact byte layout of
// slabs, every decode refusal, and sequential versus parallel work.
#include "wire/leaf_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "spaces/value_test_support.h"
#include "wire/leaf_decode.h"
#include "wire/leaf_encode.h"
#include "wire/leaf_layout.h"

namespace tavrel::wire {
namespace leaf_codec_test {

using spaces::DType;
using spaces::Scalar;
using spaces::SpaceSpec;
using spaces::ValueTree;
using namespace spaces::testing;

// The parameter dies when the function returns, so the result has to hold its own copy of the
// bytes and not a span over them.
base::SharedBytes bytes_of(std::vector<std::uint8_t> raw) {
  return base::SharedBytes::copy_of(std::as_bytes(std::span(raw)));
}

// A u64 little-endian word followed by nothing: the text slab's pieces.
std::vector<std::uint8_t> word(std::uint64_t w) {
  std::vector<std::uint8_t> out;
  // Byte b is w shifted right by 8 * b and cut to eight bits, so 258 gives 2, 1 and six zeros on a
  // host of any byte order.
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> raw(const base::SharedBytes& b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  // The braces pick the iterator-range constructor, since pointers cannot become uint8_t elements.
  // Copying into a vector lets the tests compare slabs by content.
  return {p, p + b.size()};
}

SpaceSpec box(Dims shape, DType dtype) {
  return box_record(std::move(shape), dtype, spaces::UnboundedBounds{});
}
// The dtype is replaced after the record is built, so the element width varies independently of n.
// Decoding checks a value against the dtype's range and does not consult n, which is why tests can
// use -300 or 4999 with the default of 1000.
SpaceSpec discrete(DType dtype, std::int64_t n = 1000) {
  SpaceSpec spec = discrete_record(n);
  spec.dtype = dtype;
  return spec;
}
// decode_text_slab receives only the slab and the lane count, so the arguments given here have no
// effect on how a slab is decoded.
SpaceSpec text() { return text_record("", 0, 100); }

// A shape that does not fit the bytes makes value() throw, so a badly built fixture stops its test
// instead of feeding the codec a wrong tensor.
spaces::Tensor u8_tensor(std::vector<std::uint8_t> bytes, Dims shape) {
  return spaces::tensor_from_bytes(std::as_bytes(std::span(bytes)), std::move(shape), DType::Uint8)
      .value();
}

void expect_same_values(const std::vector<ValueTree>& got, const std::vector<ValueTree>& want) {
  // The size check must be fatal because the loop indexes both vectors by got's size. ASSERT_EQ
  // leaves only this helper, so the calling test still runs on after a mismatch.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(value_difference(got[i], want[i]), std::nullopt) << "lane " << i;
  }
}

// ---- Round trips ------------------------------------------------------------------

// Every leaf kind, nested in a Dict (keys deliberately unsorted) and a Tuple.
class NestedBatch : public ::testing::Test {
 protected:
  // Seven keys make eight leaves, because the pair tuple contributes one leaf for each of its two
  // members.
  SpaceSpec spec = dict_record({
      {"pos", box({3}, DType::Float32)},
      {"cam", box({2, 2}, DType::Uint8)},
      {"mode", discrete(DType::Int16)},
      {"flags", multi_binary_record({4})},
      {"md", multi_discrete_record({3, 5})},
      {"label", text()},
      {"pair", tuple_record({discrete(DType::Uint8), text()})},
  });

  // Values depend on i so that swapped or repeated lanes show up. They also probe widths: -300
  // needs a signed element of two bytes, 200 fits one byte only when unsigned, and the last text
  // takes five UTF-8 bytes for three characters.
  ValueTree lane(int i) {
    spaces::ValueDict d;
    d.emplace("pos", ValueTree::tensor(f32_tensor({0.5 * i, -1.0, 2.0 + i})));
    d.emplace("cam", ValueTree::tensor(u8_tensor({1, 2, 3, static_cast<std::uint8_t>(i)}, {2, 2})));
    d.emplace("mode", ValueTree::discrete(-300 + i));
    d.emplace("flags", ValueTree::multi_binary({1, 0, static_cast<std::uint8_t>(i % 2), 1}));
    d.emplace("md", ValueTree::multi_discrete({i % 3, 4}));
    // The label is i characters long, so lane 0 has an empty body and n lanes hold 0 + 1 + ... +
    // (n - 1) = n * (n - 1) / 2 body bytes in total.
    d.emplace("label", ValueTree::text(i == 0 ? "" : std::string(i, 'x')));
    d.emplace("pair", ValueTree::tuple({ValueTree::discrete(200 + i), ValueTree::text("\u00e9t\u00e9")}));
    return ValueTree::dict(std::move(d));
  }
};

TEST_F(NestedBatch, RoundTripsZeroOneAndThreeLanes) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::vector<ValueTree> lanes;
    for (int i = 0; i < n; ++i) lanes.push_back(lane(i));
    auto encoded = encode_space_value(lanes, spec);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    // The leaf count comes from the spec and not from the lanes, so it is eight even for N = 0.
    // For N = 3 the checks below expect 36 bytes for pos and 8 + 24 + 3 = 35 for label.
    ASSERT_EQ(encoded->leaves.size(), 8u);
    // Leaf order follows the spec's key order: pos is first, 3 x f32 a lane.
    EXPECT_EQ(encoded->leaves[0].size(), 12u * n);
    // label is the sixth leaf: a text slab even for N = 0.
    EXPECT_EQ(encoded->leaves[5].size(), 8u + 8u * n + (n == 0 ? 0 : n * (n - 1) / 2));
    auto decoded = decode_space_value(*encoded, spec, n);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    expect_same_values(*decoded, lanes);
  }
}

TEST_F(NestedBatch, AbsentValueDecodesToNoLanes) {
  // An absent value is neither an error nor three default lanes: it gives an empty list even
  // though n is 3.
  auto decoded = decode_space_value(std::nullopt, spec, 3);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(LeafCodecLayout, EmptyTupleHasNoLeavesAndDecodesToEmptyTuples) {
  const SpaceSpec spec = tuple_record({});
  // With no leaves there is no slab whose length or count could reveal the number of lanes, so
  // decoding can take the three only from its n argument.
  const std::vector<ValueTree> lanes(3, ValueTree::tuple({}));
  auto encoded = encode_space_value(lanes, spec);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->leaves.empty());
  auto decoded = decode_space_value(*encoded, spec, 3);
  ASSERT_TRUE(decoded.has_value());
  expect_same_values(*decoded, lanes);
}

TEST(LeafCodecLayout, TextSlabs) {
  struct Row {
    std::vector<std::string> lanes;
    std::vector<std::uint8_t> slab;
  };
  // Each slab is a count, then one length per lane, then the bodies joined without separators. The
  // second row is 8 + 16 + 1 = 25 bytes: the empty first lane has a length word but no body. With
  // no lanes the count word is still present.
  const std::vector<Row> rows = {
      {{"ab"}, concat({word(1), word(2), {'a', 'b'}})},
      {{"", "x"}, concat({word(2), word(0), word(1), {'x'}})},
      {{}, word(0)},
  };
  for (const Row& row : rows) {
    std::vector<ValueTree> values;
    for (const auto& t : row.lanes) values.push_back(ValueTree::text(t));
    auto encoded = encode_space_value(values, text());
    ASSERT_TRUE(encoded.has_value());
    ASSERT_EQ(encoded->leaves.size(), 1u);
    EXPECT_EQ(raw(encoded->leaves[0]), row.slab);
    auto decoded = decode_space_value(*encoded, text(), row.lanes.size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    expect_same_values(*decoded, values);
  }
  // Checks the table itself: 8 bytes of count, 8 of length and 2 of body.
  EXPECT_EQ(rows[0].slab.size(), 18u);
}

TEST(LeafCodecLayout, FixedSlabsAreLanesBackToBack) {
  const std::vector<ValueTree> lanes = {ValueTree::discrete(5), ValueTree::discrete(-2)};
  auto encoded = encode_space_value(lanes, discrete(DType::Int64));
  ASSERT_TRUE(encoded.has_value());
  // -2 is stored in two's complement, so its low byte 0xfe comes first and seven 0xff bytes
  // follow.
  EXPECT_EQ(raw(encoded->leaves[0]),
            concat({word(5), {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}));
}

TEST(LeafCodecLayout, ZeroSizedBoxHasEmptySlabForEveryN) {
  const SpaceSpec spec = box({2, 0}, DType::Float32);
  // The stride is 2 * 0 = 0, so the expected size 4 * 0 matches the empty slab. The work is 0
  // bytes as well, which keeps decode_leaf_slab on its sequential path, ahead of the division by
  // the stride. Its loop still yields one tensor per lane.
  auto decoded = decode_leaf_slab(base::SharedBytes(), spec, 4);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 4u);
  EXPECT_EQ((*decoded)[3].as_tensor()->shape(), (Dims{2, 0}));
  const std::vector<ValueTree> lanes(2, ValueTree::tensor(f32_tensor({}, {2, 0})));
  auto encoded = encode_space_value(lanes, spec);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->leaves[0].size(), 0u);
}

// ---- Decode refusals ------------------------------------------------------------------

TEST(DecodeLeafSlab, Refusals) {
  struct Row {
    const char* why;
    SpaceSpec leaf;
    std::vector<std::uint8_t> slab;
    // The lane count is given separately from the slab, so a row can make the two disagree.
    std::uint64_t n;
    // The whole message is compared, so rewording an error in the decoder means changing its row
    // here. An empty string marks a row that must decode.
    std::string error;
  };
  // For the text rows, one lane puts the first body at offset 8 * (1 + 1) = 16. A length of 2^64 -
  // 1 wraps when added to that, so the overflow check has to come before the comparison with the
  // slab size. The row that fails at index 1 has its bad byte second in lane 1's body, so the
  // index is not counted from the start of the slab.
  const std::vector<Row> rows = {
      {"three f32[2] lanes read as two", box({2}, DType::Float32), std::vector<std::uint8_t>(24),
       2, "length mismatch: slab: got 24 bytes, expected 2 lanes * 8"},
      {"body runs one byte past the end", text(), concat({word(1), word(3), {'a', 'b'}}), 1,
       "length mismatch: text slab body truncated"},
      {"one byte after the last body", text(), concat({word(1), word(1), {'a', 'b'}}), 1,
       "length mismatch: trailing bytes in text slab"},
      {"body not UTF-8", text(), concat({word(1), word(1), {0xff}}), 1,
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 0"},
      {"index counted within the body", text(), concat({word(2), word(1), word(2), {'a', 'b', 0xc3}}),
       2, "decode error: text payload is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"no count", text(), {1, 0, 0}, 1, "length mismatch: text slab header truncated"},
      {"count differs from N", text(), concat({word(2), word(0), word(0)}), 1,
       "length mismatch: text slab count 2 != N 1"},
      {"lengths cut short", text(), concat({word(2), word(0)}), 2,
       "length mismatch: text slab header truncated"},
      {"length wraps around", text(), concat({word(1), word(~0ull)}), 1,
       "decode error: text length overflow"},
      {"Uint64 Discrete of 2^63", discrete(DType::Uint64), word(1ull << 63), 1,
       "out of range: value -9223372036854775808 is out of range for Uint64"},
      {"Int8 Discrete of -128 is in range", discrete(DType::Int8), {0x80}, 1, ""},
      {"fractional float Discrete", discrete(DType::Float32), {0, 0, 0xc0, 0x3f}, 1,
       "decode error: fractional value 1.5 is not a valid integer"},
      {"NaN Discrete", discrete(DType::Float32), {0, 0, 0xc0, 0x7f}, 1,
       "decode error: non-finite value NaN is not a valid integer"},
      {"float past the 64-bit range", discrete(DType::Float64),
       {0, 0, 0, 0, 0, 0, 0xe0, 0x43}, 1,
       "decode error: value 9223372036854776000 is out of range for a 64-bit integer"},
      {"Discrete without dtype", discrete(DType::Unspecified), {}, 1,
       "decode error: cannot decode scalar bytes with unspecified dtype"},
      {"Box without dtype", box({2}, DType::Unspecified), {}, 1,
       "decode error: invalid box payload: tensor dtype must be specified"},
      {"negative dimension", box({-1}, DType::Uint8), {}, 1, "decode error: no fixed numel for Box"},
      {"overflowing dimensions", box({1ll << 40, 1ll << 40}, DType::Uint8), {}, 1,
       "decode error: no fixed numel for Box"},
      {"overflowing stride", box({1ll << 62}, DType::Float64), {}, 1,
       "decode error: leaf stride overflow"},
      {"unset leaf", kindless_record(), {}, 1, "decode error: no fixed numel for Unspecified"},
      {"overflowing slab size", box({1ll << 40}, DType::Uint8), {}, 1ull << 30,
       "decode error: slab size overflow"},
  };
  // The float rows spell out little-endian bit patterns: 0x3fc00000 is 1.5, 0x7fc00000 is a NaN,
  // and 0x43e0000000000000 is 2^63, one past the largest int64. The size rows overflow 64 bits at
  // different steps: 2^40 * 2^40 in the element count, 2^62 * 8 in the stride, and 2^30 lanes *
  // 2^40 in the slab size.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The two rows without a dtype need an empty slab: their stride is 0, so a single byte would
    // be refused as a length mismatch before decode_leaf could report the dtype.
    auto decoded = decode_leaf_slab(bytes_of(row.slab), row.leaf, row.n);
    if (row.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), row.error);
    }
  }
}

TEST(DecodeLeafSlab, IntegerAndFlagReadings) {
  // A MultiBinary lane is normalised to 0/1 flags.
  auto flags = decode_leaf_slab(bytes_of({0, 2, 1}), multi_binary_record({3}), 1);
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*(*flags)[0].as_multi_binary(), (std::vector<std::uint8_t>{0, 1, 1}));

  // MultiDiscrete has no range check: 2^63 as Uint64 reads as -2^63.
  SpaceSpec md = multi_discrete_record({4, 4});
  // A Discrete holding the same element is refused in the table above. decode_leaf returns a
  // MultiDiscrete before it reaches check_int_range, so here the bits are simply read as signed.
  md.dtype = DType::Uint64;
  auto ints = decode_leaf_slab(bytes_of(concat({word(1ull << 63), word(3)})), md, 1);
  ASSERT_TRUE(ints.has_value()) << ints.error().message();
  EXPECT_EQ(*(*ints)[0].as_multi_discrete(), (std::vector<std::int64_t>{INT64_MIN, 3}));

  // Whole floats convert exactly; Bool elements give 0 or 1.
  SpaceSpec fmd = multi_discrete_record({9, 9});
  fmd.dtype = DType::Float64;
  // The sixteen bytes are two doubles, low byte first: 0x4000000000000000 is 2.0 and
  // 0xbff0000000000000 is -1.0.
  auto floats = decode_leaf_slab(
      bytes_of({0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0xf0, 0xbf}), fmd, 1);
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(*(*floats)[0].as_multi_discrete(), (std::vector<std::int64_t>{2, -1}));
  // The byte 7 becomes 1 during conversion, before decode_leaf applies the range check to it.
  auto flag = decode_leaf_slab(bytes_of({7}), discrete(DType::Bool, 2), 1);
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(*(*flag)[0].as_discrete(), 1);
}

TEST(DecodeSpaceValue, LeafCountCheckedBeforeAnySlab) {
  const SpaceSpec spec = tuple_record({text(), text()});
  spaces_pb::SpaceValue value;
  // Unreadable slabs: the count mismatch must be reported, not these.
  value.leaves = {bytes_of({1}), bytes_of({2}), bytes_of({3})};
  auto decoded = decode_space_value(value, spec, 1);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "length mismatch: got 3 leaf slabs, spec expects 2");
}

TEST(DecodeSpaceValue, FirstFailingLeafInLeafOrder) {
  const SpaceSpec spec = tuple_record({discrete(DType::Uint8), text()});
  spaces_pb::SpaceValue value;
  // Both leaves are bad: the first has two bytes where one Uint8 lane needs one, and the second is
  // too short for a text count. Only the first leaf's error may come back.
  value.leaves = {bytes_of({1, 2}), bytes_of({0})};
  auto decoded = decode_space_value(value, spec, 1);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "length mismatch: slab: got 2 bytes, expected 1 lanes * 1");
}

// ---- Views instead of copies ---------------------------------------------------------

TEST(LeafCodecViews, DecodedBoxSharesTheReceivedSlab) {
  const SpaceSpec spec = box({4}, DType::Uint8);
  const base::SharedBytes slab = bytes_of({1, 2, 3, 4, 5, 6, 7, 8});
  auto decoded = decode_leaf_slab(slab, spec, 2);
  ASSERT_TRUE(decoded.has_value());
  const spaces::Tensor& second = *(*decoded)[1].as_tensor();
  // Lane 1 starts one stride of 4 bytes into the slab. Equal addresses prove that no copy was
  // made, and adding byte_offset keeps the check valid however the view divides its position
  // between storage and offset.
  EXPECT_EQ(second.storage().bytes().data() + second.byte_offset(), slab.data() + 4);
}

TEST(LeafCodecViews, MisalignedFloatLaneIsCopiedIntoAlignedStorage) {
  const SpaceSpec spec = box({1}, DType::Float32);
  const base::SharedBytes buffer = bytes_of({0, 0, 0, 0x80, 0x3f});
  // Skipping one byte leaves 00 00 80 3f, which is 1.0f. With the buffer's start on a multiple of
  // 4, the lane's start is not, so decode_box takes the copying branch.
  auto decoded = decode_leaf_slab(buffer.subrange(1, 4), spec, 1);
  ASSERT_TRUE(decoded.has_value());
  const spaces::Tensor& t = *(*decoded)[0].as_tensor();
  EXPECT_EQ(t.storage().kind(), spaces::Storage::Kind::Aligned);
  EXPECT_EQ(value_difference((*decoded)[0], ValueTree::tensor(f32_tensor({1.0}))), std::nullopt);
}

TEST(LeafCodecViews, SingleContiguousLaneIsSentFromItsStorage) {
  const spaces::Tensor t = f32_tensor({1.0, 2.0, 3.0});
  auto encoded = encode_space_value(std::vector<ValueTree>{ValueTree::tensor(t)}, box({3}, DType::Float32));
  ASSERT_TRUE(encoded.has_value());
  // A single contiguous lane already has the slab's layout, so the leaf must point into the
  // tensor's own storage. A content comparison would also pass for a copy.
  EXPECT_EQ(encoded->leaves[0].data(), t.storage().bytes().data() + t.byte_offset());
}

TEST(LeafCodecViews, StridedTensorIsGatheredInCOrder) {
  // A 2x2 view of a 2x3 buffer: elements 0, 1, 3, 4.
  const spaces::Tensor base = u8_tensor({0, 1, 2, 3, 4, 5}, {2, 3});
  // The strides are 3 and 1, so element (r, c) lies at byte 3 * r + c, and row 1 begins at byte 3.
  // Taking the first four bytes of the storage would wrongly give 0, 1, 2, 3.
  const spaces::Tensor view =
      spaces::tensor_new(base.storage(), DType::Uint8, {2, 2}, std::vector<std::int64_t>{3, 1}, 0)
          .value();
  const std::vector<ValueTree> lanes = {ValueTree::tensor(view), ValueTree::tensor(view)};
  auto encoded = encode_space_value(lanes, box({2, 2}, DType::Uint8));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(raw(encoded->leaves[0]), (std::vector<std::uint8_t>{0, 1, 3, 4, 0, 1, 3, 4}));
  // The same gathering must hold for one tensor taken alone, outside a batch.
  EXPECT_EQ(raw(tensor_leaf_bytes(view)), (std::vector<std::uint8_t>{0, 1, 3, 4}));
}

// ---- Sequential and parallel ---------------------------------------------------------------

// Two Boxes of `bytes` uint8 elements and a one-byte Discrete: the work
// outside the largest leaf is bytes + 1 per lane.
struct ThreeLeafBatch {
  explicit ThreeLeafBatch(std::int64_t bytes, int lanes)
      : spec(tuple_record({box({bytes}, DType::Uint8), box({bytes}, DType::Uint8),
                           discrete(DType::Uint8, 256)})) {
    for (int i = 0; i < lanes; ++i) {
      std::vector<std::uint8_t> a(bytes), b(bytes);
      for (std::int64_t k = 0; k < bytes; ++k) {
        // The factors 7 and 13 make the two Boxes differ, so exchanged leaves are noticed, and
        // adding i makes the lanes differ. The cast keeps the value modulo 256: k = 37 in lane 0
        // gives 259, stored as 3.
        a[k] = static_cast<std::uint8_t>(k * 7 + i);
        b[k] = static_cast<std::uint8_t>(k * 13 + i);
      }
      // The expected slabs are filled before a and b are moved into the tensors below, since the
      // vectors cannot be relied on afterwards.
      expected_a.insert(expected_a.end(), a.begin(), a.end());
      expected_b.insert(expected_b.end(), b.begin(), b.end());
      // i + 1 has to fit one byte, so a batch may have at most 255 lanes for this slab to match
      // the values.
      expected_discrete.push_back(static_cast<std::uint8_t>(i + 1));
      values.push_back(ValueTree::tuple({ValueTree::tensor(u8_tensor(std::move(a), {bytes})),
                                         ValueTree::tensor(u8_tensor(std::move(b), {bytes})),
                                         ValueTree::discrete(i + 1)}));
    }
  }
  SpaceSpec spec;
  std::vector<ValueTree> values;
  std::vector<std::uint8_t> expected_a;
  std::vector<std::uint8_t> expected_b;
  std::vector<std::uint8_t> expected_discrete;
};

TEST(LeafCodecParallel, BothSidesOfTheSwitchGiveTheLayout) {
  // 65,535 and 65,536 bytes besides the largest leaf: the first stays on
  // the caller, the second goes to the pool; both must be the plain layout.
  for (std::int64_t box_bytes : {PARALLEL_MIN_BYTES - 2, PARALLEL_MIN_BYTES - 1}) {
    SCOPED_TRACE(box_bytes + 1);
    // With a single lane there is nothing to split inside a leaf, so the switch under test is the
    // one between whole leaves.
    ThreeLeafBatch batch(box_bytes, 1);
    auto encoded = encode_space_value(batch.values, batch.spec);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(raw(encoded->leaves[0]), batch.expected_a);
    EXPECT_EQ(raw(encoded->leaves[1]), batch.expected_b);
    EXPECT_EQ(raw(encoded->leaves[2]), batch.expected_discrete);
    auto decoded = decode_space_value(*encoded, batch.spec, 1);
    ASSERT_TRUE(decoded.has_value());
    expect_same_values(*decoded, batch.values);
  }
}

TEST(LeafCodecParallel, PoolSizeDoesNotChangeBytesOrValues) {
  ThreeLeafBatch batch(30000, 8);  // 2 x 240 KB of Box lanes: encoded in parallel
  base::ParallelPool caller_only(0);
  base::ParallelPool four(4);
  // The work outside the largest leaf is 8 * 30,001 = 240,008 bytes, well above the 65,536
  // threshold, so the pool argument decides how the encoding runs.
  auto sequential = encode_space_value(batch.values, batch.spec, caller_only);
  auto parallel = encode_space_value(batch.values, batch.spec, four);
  ASSERT_TRUE(sequential.has_value());
  ASSERT_TRUE(parallel.has_value());
  EXPECT_EQ(*sequential, *parallel);
  // Equality of the two results would also hold if both were wrong in the same way, so the bytes
  // are compared with the independently built layout too.
  EXPECT_EQ(raw(parallel->leaves[0]), batch.expected_a);
  EXPECT_EQ(raw(parallel->leaves[1]), batch.expected_b);
  auto decoded = decode_space_value(*parallel, batch.spec, 8, four);
  ASSERT_TRUE(decoded.has_value());
  expect_same_values(*decoded, batch.values);
}

TEST(LeafCodecParallel, CopyingDecodeGivesTheSameValuesOnAnyPool) {
  // Flag slabs are read byte by byte (no views): 8 lanes of 20,000 flags are
  // 160 KB per leaf, parallel per leaf and per lane.
  const SpaceSpec spec = tuple_record({multi_binary_record({20000}), multi_binary_record({20000})});
  std::vector<ValueTree> lanes;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> a(20000), b(20000);
    for (int k = 0; k < 20000; ++k) {
      a[k] = (k + i) % 3 == 0;
      // In lane 0 the product is 0, so all its flags are set; later lanes set every fifth flag,
      // except lane 5, where all are set again.
      b[k] = (k * i) % 5 == 0;
    }
    lanes.push_back(ValueTree::tuple({ValueTree::multi_binary(std::move(a)),
                                      ValueTree::multi_binary(std::move(b))}));
  }
  base::ParallelPool caller_only(0);
  base::ParallelPool four(4);
  // A lane of 20,000 bytes exceeds the 16,384 bytes aimed at per pool item, so decode_leaf_slab
  // rounds up to one lane per item and splits each leaf into single lanes.
  auto encoded = encode_space_value(lanes, spec, four);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(decode_work_bytes(encoded->leaves[0], multi_binary_record({20000}), 8), 160000u);
  for (base::ParallelPool* pool : {&caller_only, &four}) {
    auto decoded = decode_space_value(*encoded, spec, 8, *pool);
    ASSERT_TRUE(decoded.has_value());
    expect_same_values(*decoded, lanes);
  }
}

TEST(LeafCodecParallel, ViewDecodingCountsNoCopyWork) {
  const SpaceSpec u8 = box({100000}, DType::Uint8);
  const base::SharedBytes slab = base::SharedBytes::from_vector(std::vector<std::byte>(300000));
  // Uint8 elements have an alignment of 1, so any address will do and the lanes are views whatever
  // the slab's size.
  EXPECT_EQ(decode_work_bytes(slab, u8, 3), 0u);
  // A float slab that starts off its alignment is copied lane by lane.
  const SpaceSpec f32 = box({25000}, DType::Float32);
  // Two lanes of 25,000 floats are 200,000 bytes. Starting one byte in breaks the 4-byte alignment
  // and the whole length counts as work; starting four bytes in restores it and the work drops to
  // 0. Only the address and length matter here, not the contents.
  EXPECT_EQ(decode_work_bytes(slab.subrange(1, 200000), f32, 2), 200000u);
  EXPECT_EQ(decode_work_bytes(slab.subrange(4, 200000), f32, 2), 0u);
}

TEST(LeafCodecParallel, NestedDecodeOnTwoThreadsFinishes) {
  // Two flag leaves of 128 KB, copied on decoding, split per lane inside the
  // per-leaf items: the nested batches must not wait for free workers.
  const SpaceSpec spec = dict_record({
      {"a", box({64, 64, 3}, DType::Uint8)},
      {"b", box({64, 64, 3}, DType::Uint8)},
      {"c", box({32, 32}, DType::Float32)},
      {"d", text()},
      {"e", multi_binary_record({2048})},
      {"f", multi_binary_record({2048})},
  });
  std::vector<ValueTree> lanes;
  for (int i = 0; i < 64; ++i) {
    std::vector<std::uint8_t> img(64 * 64 * 3, static_cast<std::uint8_t>(i));
    spaces::ValueDict d;
    // Leaf a gets a copy of img because leaf b moves it away on the next line; the two statements
    // cannot trade places as written.
    d.emplace("a", ValueTree::tensor(u8_tensor(img, {64, 64, 3})));
    d.emplace("b", ValueTree::tensor(u8_tensor(std::move(img), {64, 64, 3})));
    d.emplace("c", ValueTree::tensor(f32_tensor(std::vector<double>(1024, i), {32, 32})));
    d.emplace("d", ValueTree::text(std::to_string(i)));
    d.emplace("e", ValueTree::multi_binary(std::vector<std::uint8_t>(2048, i % 2)));
    // These flags are the inverse of leaf e's, so mixing up the two equally sized leaves changes
    // the values.
    d.emplace("f", ValueTree::multi_binary(std::vector<std::uint8_t>(2048, 1 - i % 2)));
    lanes.push_back(ValueTree::dict(std::move(d)));
  }
  base::ParallelPool two(2);
  // Thread timing differs between runs, so the nested decode is repeated. At 2048 bytes a lane, an
  // item takes 16,384 / 2048 = 8 lanes, so each flag leaf becomes eight items. Values are compared
  // in the first round only; later rounds just have to finish and succeed.
  for (int round = 0; round < 10; ++round) {
    auto encoded = encode_space_value(lanes, spec, two);
    ASSERT_TRUE(encoded.has_value());
    auto decoded = decode_space_value(*encoded, spec, lanes.size(), two);
    ASSERT_TRUE(decoded.has_value());
    if (round == 0) expect_same_values(*decoded, lanes);
  }
}

TEST(LeafCodecParallel, ParallelLaneDecodeReportsTheLowestFailingLane) {
  SpaceSpec spec = discrete(DType::Uint64);
  // 9000 lanes of 8 bytes (72 KB): decoded per lane on the pool; lanes 5000
  // and 8000 hold 2^63 + k, only the lower one may be reported.
  std::vector<std::uint8_t> slab;
  for (int i = 0; i < 9000; ++i) {
    // Read as signed, 2^63 + i is -2^63 + i, so each failing lane yields its own number and the
    // message reveals which one was reported.
    const std::uint64_t v = (i == 5000 || i == 8000) ? (1ull << 63) + i : i;
    const auto w = word(v);
    slab.insert(slab.end(), w.begin(), w.end());
  }
  base::ParallelPool four(4);
  // An item takes 16,384 / 8 = 2048 lanes, so lanes 5000 and 8000, being 3000 apart, fall into
  // different items and may fail in either order. The expected number is -2^63 + 5000, the lower
  // lane, whichever thread finishes first.
  auto decoded = decode_leaf_slab(bytes_of(slab), spec, 9000, four);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(),
            "out of range: value -9223372036854770808 is out of range for Uint64");
}

}  // namespace leaf_codec_test
}  // namespace tavrel::wire
