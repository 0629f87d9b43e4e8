/*
 * Tests stacking, reshaping and unstacking on small tensors filled with a counting byte pattern.
 * Results are compared as gathered bytes, while storage identity, byte offsets and strides show
 * whether data was shared or copied. Very large dimensions are paired with zero-sized axes or zero
 * strides, which lets the overflow paths run without large buffers. Failures are matched either by
 * their error value or by their message.
 */
#include "spaces/tensor_ops.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/tensor_gather.h"

namespace tavrel::spaces {
namespace tensor_ops_test {

using Dims = std::vector<std::int64_t>;
using E = TensorError;

// Large enough that multiplying by 4 reaches 2^64 and leaves 64 unsigned bits, yet still a valid
// signed dimension or stride.
constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

// Values repeat after 251 bytes, so in the small buffers used here each byte equals its position.
std::vector<std::byte> iota_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i % 251);
  return out;
}

// The length is multiplied without overflow checks, so callers pass small, non-negative shapes. An
// empty shape gives one element and a zero dimension gives no bytes. A failed construction throws
// from value().
Tensor make(Dims shape, DType dtype) {
  std::uint64_t n = element_size(dtype);
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  return tensor_from_bytes(iota_bytes(n), std::move(shape), dtype).value();
}

// Returns an owned copy in C order, so tensors with different strides can be compared directly and
// the result does not depend on the tensor's lifetime.
std::vector<std::byte> bytes_of(const Tensor& t) {
  auto b = contiguous_bytes(t);
  return {b.span().begin(), b.span().end()};
}

bool aligned(const Storage& s) {
  return reinterpret_cast<std::uintptr_t>(storage_bytes(s).data()) % 64 == 0;
}

TEST(Unstack, RowsOfAContiguousTensorShareItsStorage) {
  Tensor t = make({3, 2}, DType::Int32);
  auto rows = unstack(t).value();
  ASSERT_EQ(rows.size(), 3u);
  // A row holds two Int32 elements, so consecutive rows start 8 bytes apart.
  const std::uint64_t offsets[] = {0, 8, 16};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].shape(), Dims{2});
    EXPECT_EQ(rows[i].strides(), std::nullopt);
    EXPECT_EQ(rows[i].byte_offset(), offsets[i]);
    EXPECT_TRUE(rows[i].storage().shares_buffer_with(t.storage()));
  }
  EXPECT_EQ(t.storage().use_count(), 4);  // the tensor and three rows, no copy

  // Stacking them back gives the same bytes, in a new aligned storage.
  auto again = stack(rows).value();
  EXPECT_EQ(again.shape(), (Dims{3, 2}));
  // Although the rows already sit side by side in one buffer, stack copies them instead of
  // recognising that they could be shared.
  EXPECT_FALSE(again.storage().shares_buffer_with(t.storage()));
  EXPECT_TRUE(aligned(again.storage()));
  EXPECT_EQ(bytes_of(again), bytes_of(t));
}

TEST(Unstack, StridedRowsKeepTheirInnerStrides) {
  Tensor base = make({2, 3}, DType::Uint16);
  // The six elements of [2, 3] viewed as their transpose: one element along the first axis, three
  // along the second.
  Tensor view = tensor_new(base.storage(), DType::Uint16, {3, 2}, Dims{1, 3}, 0).value();
  auto rows = unstack(view).value();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].strides(), Dims{3});
    // The first-axis stride is one element of two bytes, so the rows start at bytes 0, 2 and 4.
    // Element k fills bytes 2k and 2k + 1, which is why row 1 below reads 2, 3, 8, 9.
    EXPECT_EQ(rows[i].byte_offset(), 2 * i);
  }
  // Row 1 of the transpose is column 1 of the base: elements 1 and 4.
  EXPECT_EQ(bytes_of(rows[1]),
            (std::vector<std::byte>{std::byte{2}, std::byte{3}, std::byte{8}, std::byte{9}}));
}

TEST(Unstack, EdgeShapes) {
  EXPECT_EQ(unstack(make({}, DType::Float32)).error().message(),
            "cannot unstack a 0-dimensional tensor");
  // No rows means that the loop body does not run, and the result is a successful empty list, not
  // an error.
  EXPECT_TRUE(unstack(make({0, 5}, DType::Float32)).value().empty());

  // Empty rows whose C-order first stride cannot be formed as a 64-bit
  // stride: the rows still come out, all at the tensor's offset.
  Tensor empty = tensor_new(Storage::adopt(std::vector<std::byte>{}), DType::Uint8, {3, 0, k2p62, 4}, std::nullopt, 0)
                     .value();
  // The row step is the product 0 * 2^62 * 4 taken from the left, which stays 0. Built from the
  // right as strides are, 4 * 2^62 would already be 2^64.
  auto rows = unstack(empty).value();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.shape(), (Dims{0, k2p62, 4}));
    EXPECT_EQ(r.byte_offset(), 0u);
  }

  // A single row may carry any stride; its offset is the tensor's own.
  Storage s = Storage::adopt(iota_bytes(8));
  // An axis of size 1 is never stepped along, so its 2^62 stride does not count towards the bytes
  // needed. Row 0 multiplies that stride by 0, so unstack does not overflow either.
  Tensor lone = tensor_new(s, DType::Int32, {1, 2}, Dims{k2p62, 1}, 0).value();
  auto one = unstack(lone).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].byte_offset(), 0u);
}

TEST(Stack, FailuresNameTheFirstDifferingTensor) {
  EXPECT_EQ(stack({}).error().message(), "stack requires at least one tensor");
  const Tensor shapes[] = {make({2}, DType::Float32), make({3}, DType::Float32)};
  EXPECT_EQ(stack(shapes).error().message(),
            "stack requires uniform dtype and shape; tensor 1 differs");
  // Tensors 0 and 1 agree and the third differs in dtype alone, so the reported index must be 2,
  // counted from zero.
  const Tensor dtypes[] = {make({2}, DType::Float32), make({2}, DType::Float32),
                           make({2}, DType::Float64)};
  EXPECT_EQ(stack(dtypes).error(), TensorError{E::StackMismatch{2}});
  // Both hold two bytes, but shapes are compared by dimensions and not by element count, so [2, 1]
  // and [2] do not stack.
  const Tensor ranks[] = {make({2, 1}, DType::Uint8), make({2}, DType::Uint8)};
  EXPECT_EQ(stack(ranks).error(), TensorError{E::StackMismatch{1}});
}

TEST(Stack, GathersStridedMembersInListOrder) {
  Tensor base = make({2, 3}, DType::Uint8);
  Tensor transposed = tensor_new(base.storage(), DType::Uint8, {3, 2}, Dims{1, 3}, 0).value();
  Tensor plain = make({3, 2}, DType::Uint8);
  // The first part contributes bytes 0, 3, 1, 4, 2, 5 and the second 0 to 5. Copying the first
  // part's storage as it lies would give the wrong order.
  const Tensor parts[] = {transposed, plain};
  Tensor s = stack(parts).value();
  EXPECT_EQ(s.shape(), (Dims{2, 3, 2}));
  EXPECT_EQ(s.strides(), std::nullopt);
  EXPECT_EQ(s.byte_offset(), 0u);
  auto want = bytes_of(transposed);
  auto tail = bytes_of(plain);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes_of(s), want);
  EXPECT_TRUE(aligned(s.storage()));

  // Stacking empty members gives an empty tensor with the count in front.
  const Tensor empties[] = {make({0, 5}, DType::Int16), make({0, 5}, DType::Int16)};
  // The total is 2 * 0 bytes, which is a valid size, so stacking empty tensors succeeds.
  EXPECT_EQ(stack(empties).value().shape(), (Dims{2, 0, 5}));
}

TEST(Stack, TotalSizeOverflowIsReported) {
  // Broadcast views touch one element but each gathers to 2^61 bytes.
  Storage s = Storage::adopt(iota_bytes(1));
  // Stride 0 lets one byte of storage back 2^61 elements. The view itself builds because 2^61
  // bytes still fit 64 bits.
  Tensor huge = tensor_new(s, DType::Uint8, {std::int64_t{1} << 61}, Dims{0}, 0).value();
  // Eight times 2^61 is 2^64, the smallest power of two that does not fit. The copies share one
  // storage, so the test itself needs little memory.
  const std::vector<Tensor> eight(8, huge);
  EXPECT_EQ(stack(eight).error(), TensorError{E::Overflow{}});
}

TEST(Reshape, ShapeChecksInOrder) {
  // An empty want means that the reshape succeeds, and result is compared only then; failing rows
  // leave it empty.
  struct Case {
    const char* why;
    Dims from;
    Dims to;
    std::optional<E::Case> want;
    Dims result;
  };
  // Several rows break more than one rule, so the expected error also fixes the order of the
  // checks. The row {-1, -1, -7} must report the ambiguity and not the -7. In the overflow rows
  // 2^62 * 8 is 2^65, reported before any comparison with the count of 6.
  const Case cases[] = {
      {"two -1 before anything else", {2, 3}, {-1, -1, -7}, E::AmbiguousReshape{}, {}},
      {"two -1 even on an empty tensor", {0}, {-1, 0, -1}, E::AmbiguousReshape{}, {}},
      {"6 into [4, -1]", {2, 3}, {4, -1}, E::NumelMismatch{6, 4}, {}},
      {"-1 inferred", {2, 3}, {-1, 2}, std::nullopt, {3, 2}},
      {"-1 alone", {2, 3}, {-1}, std::nullopt, {6}},
      {"negative beside -1", {2, 3}, {-1, -2}, E::NegativeDim{-2}, {}},
      {"product overflows beside -1", {2, 3}, {-1, k2p62, 8}, E::Overflow{}, {}},
      {"empty to [-1]", {0, 5}, {-1}, std::nullopt, {0}},
      {"zero beside -1 always fails", {0, 5}, {0, -1}, E::NumelMismatch{0, 0}, {}},
      {"no -1, negative", {2, 3}, {2, -3}, E::NegativeDim{-3}, {}},
      {"no -1, overflow", {2, 3}, {k2p62, 8}, E::Overflow{}, {}},
      {"no -1, wrong count", {2, 3}, {4, 2}, E::NumelMismatch{6, 8}, {}},
      {"to rank 0", {1, 1}, {}, std::nullopt, {}},
      {"from rank 0", {}, {1, -1}, std::nullopt, {1, 1}},
      {"empty to another empty shape", {0, 5}, {5, 0, 3}, std::nullopt, {5, 0, 3}},
  };
  for (const auto& c : cases) {
    Tensor t = make(c.from, DType::Float32);
    auto r = tensor_reshape(t, c.to);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.why;
      // The bare case is wrapped in a TensorError, so both the kind of failure and the values it
      // carries are compared.
      EXPECT_EQ(r.error(), TensorError{*c.want}) << c.why << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
      EXPECT_EQ(r->shape(), c.result) << c.why;
    }
  }
}

TEST(Reshape, ContiguousTensorSharesStorageAndKeepsItsOffset) {
  Storage s = Storage::adopt(iota_bytes(40));
  // Strides 3 and 1 are C order, and the 5 belongs to a size-1 axis, so this counts as contiguous.
  // Its 24 bytes start at byte 8 of the 40.
  Tensor t = tensor_new(s, DType::Int32, {2, 1, 3}, Dims{3, 5, 1}, 8).value();
  Tensor r = tensor_reshape(t, Dims{3, 2}).value();
  EXPECT_TRUE(r.storage().shares_buffer_with(s));
  EXPECT_EQ(r.byte_offset(), 8u);
  // The old strides have three entries and could not describe a rank 2 result, so the reshaped
  // tensor drops them.
  EXPECT_EQ(r.strides(), std::nullopt);
  EXPECT_EQ(contiguous_bytes(r).data(), storage_bytes(s).data() + 8);
  EXPECT_EQ(bytes_of(r), bytes_of(t));
}

TEST(Reshape, StridedViewIsGatheredIntoAlignedStorage) {
  // [[0, 1, 2], [3, 4, 5]] transposed, flattened: 0 3 1 4 2 5.
  std::vector<std::int32_t> values{0, 1, 2, 3, 4, 5};
  Tensor t = tensor_from_bytes(std::as_bytes(std::span(values)), {2, 3}, DType::Int32).value();
  Tensor view = tensor_new(t.storage(), DType::Int32, {3, 2}, Dims{1, 3}, 0).value();
  // A lone -1 takes the full count of 6. The view is not contiguous, so its elements are gathered
  // in row order first.
  Tensor flat = tensor_reshape(view, Dims{-1}).value();
  EXPECT_FALSE(flat.storage().shares_buffer_with(t.storage()));
  EXPECT_TRUE(aligned(flat.storage()));
  // The gathered buffer holds just this tensor's elements, so the result starts at its beginning.
  EXPECT_EQ(flat.byte_offset(), 0u);
  EXPECT_EQ(flat.strides(), std::nullopt);
  std::vector<std::int32_t> got(6);
  auto b = contiguous_bytes(flat);
  ASSERT_EQ(b.size(), 24u);
  std::memcpy(got.data(), b.data(), 24);
  EXPECT_EQ(got, (std::vector<std::int32_t>{0, 3, 1, 4, 2, 5}));
}

}  // namespace tensor_ops_test
}  // namespace tavrel::spaces
