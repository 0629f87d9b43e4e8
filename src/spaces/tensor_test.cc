/*
 * Tests how tensors are built, and the queries on their layout. Construction tests run tables of
 * inputs in which one row may break several rules, so the expected error fixes the order of the
 * checks as well as their outcome. Storage tests follow data pointers, share counts and a weak
 * pointer to tell copying from adoption and to prove that a tensor keeps its buffer alive. Layout
 * tests cover derived strides, contiguity and the debug text, including shapes whose sizes would
 * not fit 64 bits.
 */
#include "spaces/tensor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace tensor_test {

using Dims = std::vector<std::int64_t>;
using E = TensorError;

// Two dimensions of this size multiply to 2^64, just past the unsigned 64-bit range, while one
// alone fits easily.
constexpr std::int64_t k2p32 = std::int64_t{1} << 32;
constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

// Byte i holds i modulo 251, so a view's starting position can be read from its first byte.
std::vector<std::byte> iota_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i % 251);
  return out;
}

TEST(TensorNew, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* why;
    DType dtype;
    Dims shape;
    std::optional<Dims> strides;
    std::uint64_t offset;
    std::optional<E::Case> want;  // nullopt: builds
  };
  // The storage is 10 bytes long. An expected OutOfBounds lists the bytes needed, the offset and
  // the storage length. For shape [2, 2] with strides {3, 1} the last element lies at 3 + 1 = 4,
  // so 5 bytes are needed: they fit at offset 5 and end at 10, but fail at offset 6. The 2^62
  // Float32 rows overflow because four bytes per element makes 2^64, even when a stride of 0
  // touches just one element.
  const Case cases[] = {
      {"dtype before everything", DType::Unspecified, {-1}, Dims{-1, 2}, 99, E::UnspecifiedDtype{}},
      {"the non-type Invalid is not a dtype", DType::Invalid, {1}, std::nullopt, 0,
       E::UnspecifiedDtype{}},
      {"stride count before stride signs", DType::Uint8, {-1, 2}, Dims{-1}, 0,
       E::StrideRankMismatch{1, 2}},
      {"first negative stride, before dims", DType::Uint8, {-1, 2}, Dims{1, -2}, 0,
       E::NegativeStride{-2}},
      {"first negative dimension", DType::Uint8, {2, -3, -4}, std::nullopt, 0, E::NegativeDim{-3}},
      {"running product overflows before reaching the zero", DType::Uint8, {k2p32, k2p32, 0},
       std::nullopt, 0, E::Overflow{}},
      {"zero first: product stays 0", DType::Uint8, {0, k2p32, k2p32}, std::nullopt, 0,
       std::nullopt},
      {"numel fits, bytes do not", DType::Float32, {k2p62}, std::nullopt, 0, E::Overflow{}},
      {"strided span overflows", DType::Float32, {2, 2}, Dims{k2p62, k2p62}, 0, E::Overflow{}},
      {"broadcast touches 4 bytes yet gathers past 64 bits", DType::Float32, {k2p62}, Dims{0}, 0,
       E::Overflow{}},
      {"offset past the end fails even with no elements", DType::Uint8, {0}, std::nullopt, 11,
       E::OutOfBounds{0, 11, 10}},
      {"offset at the end with no elements", DType::Uint8, {0, 5}, std::nullopt, 10, std::nullopt},
      {"span longer than storage", DType::Float32, {3}, std::nullopt, 0, E::OutOfBounds{12, 0, 10}},
      {"span fits but not after the offset", DType::Float32, {2}, std::nullopt, 4,
       E::OutOfBounds{8, 4, 10}},
      {"strided span ends exactly at the end", DType::Uint8, {2, 2}, Dims{3, 1}, 5, std::nullopt},
      {"strided span one byte too far", DType::Uint8, {2, 2}, Dims{3, 1}, 6,
       E::OutOfBounds{5, 6, 10}},
      {"rank 0 needs one element", DType::Float64, {}, Dims{}, 2, std::nullopt},
      {"rank 0 past the end", DType::Float64, {}, std::nullopt, 3, E::OutOfBounds{8, 3, 10}},
  };
  const Storage storage = Storage::adopt(iota_bytes(10));
  for (const auto& c : cases) {
    // The result lives for one pass of the loop, so its share of the storage is gone before the
    // next row and before the final count.
    auto t = tensor_new(storage, c.dtype, c.shape, c.strides, c.offset);
    if (!c.want) {
      ASSERT_TRUE(t.has_value()) << c.why << ": " << t.error().message();
      EXPECT_TRUE(t->storage().shares_buffer_with(storage)) << c.why;
      EXPECT_EQ(t->dtype(), c.dtype) << c.why;
      EXPECT_EQ(t->shape(), c.shape) << c.why;
      // Strides are kept as given: a tensor built without them reports none, instead of having
      // C-order ones filled in.
      EXPECT_EQ(t->strides(), c.strides) << c.why;
      EXPECT_EQ(t->byte_offset(), c.offset) << c.why;
    } else {
      ASSERT_FALSE(t.has_value()) << c.why;
      EXPECT_EQ(t.error(), TensorError{*c.want}) << c.why << ": " << t.error().message();
    }
  }
  // Every failed construction gave its share back.
  EXPECT_EQ(storage.use_count(), 1);
}

TEST(TensorFromBytes, ChecksThenCopiesIntoAlignedStorage) {
  struct Case {
    const char* why;
    std::size_t len;
    Dims shape;
    DType dtype;
    std::optional<E::Case> want;
  };
  // Unlike a view, a tensor built from bytes needs an exact length: five bytes for one Float32
  // fail although four would do. The length is compared last, since the required size is known
  // only once the dimensions are valid and their product fits.
  const Case cases[] = {
      {"dtype first", 3, {-1}, DType::Unspecified, E::UnspecifiedDtype{}},
      {"negative dim before length", 3, {2, -3}, DType::Uint8, E::NegativeDim{-3}},
      {"overflow before length", 3, {k2p62}, DType::Float32, E::Overflow{}},
      {"length: 10 offered, 12 required", 10, {2, 3}, DType::Uint16,
       E::ByteLengthMismatch{.expected = 12, .actual = 10}},
      {"rank 0 Float32 wants exactly 4", 5, {}, DType::Float32,
       E::ByteLengthMismatch{.expected = 4, .actual = 5}},
      {"rank 0 Float32", 4, {}, DType::Float32, std::nullopt},
      {"empty [0, 5]", 0, {0, 5}, DType::Int64, std::nullopt},
      {"plain", 12, {2, 3}, DType::Uint16, std::nullopt},
  };
  for (const auto& c : cases) {
    auto src = iota_bytes(c.len);
    auto t = tensor_from_bytes(src, c.shape, c.dtype);
    // A failed result has no tensor to look at, so the loop moves on before the storage checks
    // below.
    if (c.want) {
      ASSERT_FALSE(t.has_value()) << c.why;
      EXPECT_EQ(t.error(), TensorError{*c.want}) << c.why << ": " << t.error().message();
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.why << ": " << t.error().message();
    EXPECT_EQ(t->storage().kind(), Storage::Kind::Aligned);
    auto data = storage_bytes(t->storage());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.data()) % 64, 0u) << c.why;
    // Both ends of both ranges are given, so the comparison also fails if the storage is longer or
    // shorter than the source.
    EXPECT_TRUE(std::equal(src.begin(), src.end(), data.begin(), data.end())) << c.why;
    EXPECT_EQ(t->strides(), std::nullopt);
    EXPECT_EQ(t->byte_offset(), 0u);
  }
}

TEST(TensorFromVec, SameChecksAndKeepsTheDataPointer) {
  auto v = iota_bytes(12);
  // Taken before the move. Moving a vector hands over its buffer, so an equal pointer afterwards
  // shows that the bytes were adopted and not copied.
  const std::byte* p = v.data();
  auto t = tensor_from_vec(std::move(v), {2, 3}, DType::Uint16);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->storage().kind(), Storage::Kind::Adopted);
  EXPECT_EQ(storage_bytes(t->storage()).data(), p);
  EXPECT_EQ(numel(*t), 6u);
  EXPECT_EQ(tensor_nbytes(*t), 12u);

  // Six Uint16 elements need 12 bytes, so 10 are refused. In the next check the negative dimension
  // is reported, and not a length mismatch.
  auto bad = tensor_from_vec(iota_bytes(10), {2, 3}, DType::Uint16);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "data is 10 bytes but shape and dtype require exactly 12");
  EXPECT_EQ(tensor_from_vec(iota_bytes(4), {2, -3}, DType::Uint8).error(),
            TensorError{E::NegativeDim{-3}});
}

TEST(TensorFromShared, KeepsTheDataPointerAndTheOwnerAlive) {
  // A weak pointer watches the owner without keeping it alive, so it expires when the last real
  // holder lets go.
  std::weak_ptr<const void> watch;
  const std::byte* slab_data = nullptr;
  std::optional<Tensor> t;
  {
    auto message = base::SharedBytes::from_vector(iota_bytes(40));
    watch = message.owner();
    // The slice starts at byte 8 and is 24 bytes long, which is exactly a [2, 3] Float32 tensor.
    // It points into the message's buffer, not at its start.
    auto slab = message.subrange(8, 24);
    slab_data = slab.data();
    auto made = tensor_from_shared(slab, {2, 3}, DType::Float32);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Moved into the outer variable so that the tensor outlives this block, where the message, the
    // slice and the intermediate result are destroyed.
    t = std::move(*made);
    // Same checks as the other whole-buffer constructors.
    EXPECT_EQ(tensor_from_shared(slab, {5}, DType::Float32).error(),
              (TensorError{E::ByteLengthMismatch{.expected = 20, .actual = 24}}));
  }
  // With the other handles gone, the tensor alone keeps the whole message buffer alive, even
  // though it uses just 24 of the 40 bytes.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(storage_bytes(t->storage()).data(), slab_data);
  EXPECT_EQ(storage_bytes(t->storage())[0], std::byte{8});
  // Dropping the tensor must release the last share; if the owner survived this, a reference would
  // have leaked.
  t.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ContiguousStrides, COrderInElements) {
  EXPECT_EQ(contiguous_strides({}).value(), Dims{});
  // Built from the last axis: 1, then 4, then 4 * 3 = 12. The first dimension does not enter into
  // it.
  EXPECT_EQ(contiguous_strides(Dims{2, 3, 4}).value(), (Dims{12, 4, 1}));
  // The zero dimension wipes out the stride of the axes before it: 1, then 2, then 2 * 0 = 0.
  EXPECT_EQ(contiguous_strides(Dims{5, 0, 2}).value(), (Dims{0, 2, 1}));
  // Buildable (numel 0) yet the stride of the first axis leaves 64 bits.
  EXPECT_EQ(contiguous_strides(Dims{3, 0, k2p62, 4}).error(), TensorError{E::Overflow{}});
}

TEST(TensorStrides, ExplicitOrDerived) {
  auto t = tensor_from_bytes(iota_bytes(24), {2, 3}, DType::Float32).value();
  EXPECT_EQ(tensor_strides(t).value(), (Dims{3, 1}));
  // The strides {1, 3} differ from the {2, 1} that shape [3, 2] would give in C order, so the next
  // check can tell stored strides from derived ones.
  auto v = tensor_new(t.storage(), DType::Float32, {3, 2}, Dims{1, 3}, 0).value();
  EXPECT_EQ(tensor_strides(v).value(), (Dims{1, 3}));
}

TEST(TensorIsContiguous, WalksAxesFromLastToFirst) {
  struct Case {
    const char* why;
    Dims shape;
    std::optional<Dims> strides;
    std::uint64_t offset;
    bool want;
  };
  // The walk starts by expecting stride 1 and multiplies by each dimension it passes. For [2, 1,
  // 3] it matches 1, skips the size-1 axis with its 99, then expects and finds 3. Where a zero
  // dimension and a wrong stride both occur, whichever is reached first decides: [2, 0, 3] is
  // contiguous because the walk stops at the 0, while [0, 3] with last stride 2 fails at once.
  const Case cases[] = {
      {"no strides", {2, 3}, std::nullopt, 0, true},
      {"explicit C order", {2, 3}, Dims{3, 1}, 0, true},
      {"offset does not matter", {2, 3}, Dims{3, 1}, 4, true},
      {"transposed", {3, 2}, Dims{1, 3}, 0, false},
      {"size-1 axis skipped whatever its stride", {2, 1, 3}, Dims{3, 99, 1}, 0, true},
      {"broadcast axis", {4}, Dims{0}, 0, false},
      {"size-0 axis reached: empty is contiguous", {2, 0, 3}, Dims{5, 5, 1}, 0, true},
      {"mismatch seen before the size-0 axis", {0, 3}, Dims{1, 2}, 0, false},
      {"row with gaps", {2, 2}, Dims{4, 1}, 0, false},
      {"rank 0", {}, Dims{}, 0, true},
  };
  const Storage storage = Storage::adopt(iota_bytes(64));
  for (const auto& c : cases) {
    auto t = tensor_new(storage, DType::Uint8, c.shape, c.strides, c.offset);
    ASSERT_TRUE(t.has_value()) << c.why << ": " << t.error().message();
    EXPECT_EQ(tensor_is_contiguous(*t), c.want) << c.why;
  }
}

TEST(TensorIsContiguous, EmptyViewWithHugeTrailingAxesDoesNotOverflow) {
  const Storage storage = Storage::adopt(iota_bytes(8));
  // From the right the strides 1, 2 and 2^33 all match. Multiplying once more by 2^32 gives 2^65,
  // which must not turn the answer into a failure or a wrapped value, since the axis still to come
  // has size 0 and makes the tensor empty.
  auto empty = tensor_new(storage, DType::Uint8, {0, k2p32, k2p32, 2}, Dims{1, k2p32 * 2, 2, 1},
                          0);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(tensor_is_contiguous(*empty));
}

TEST(TensorDebug, ListsFieldsInOrder) {
  // The two Uint16 elements are supplied as four separate bytes, because the storage is rendered
  // byte by byte whatever the dtype.
  std::vector<std::byte> v{std::byte{1}, std::byte{0}, std::byte{2}, std::byte{0}};
  auto t = tensor_from_vec(std::move(v), {2}, DType::Uint16).value();
  EXPECT_EQ(debug_render(t),
            "Tensor { storage: Storage(Adopted([1, 0, 2, 0])), dtype: Uint16, shape: [2], "
            "strides: None, byte_offset: 0 }");
  // This view reads bytes 1 and 3 as Uint8, yet the text still shows the whole four-byte buffer;
  // the view appears only in the shape, strides and offset.
  auto s = tensor_new(t.storage(), DType::Uint8, {2, 1}, Dims{2, 1}, 1).value();
  EXPECT_EQ(debug_render(s),
            "Tensor { storage: Storage(Adopted([1, 0, 2, 0])), dtype: Uint8, shape: [2, 1], "
            "strides: Some([2, 1]), byte_offset: 1 }");
}

}  // namespace tensor_test
}  // namespace tavrel::spaces
