/*
 * Checks the gather code against an independent reference: a slow element-by-element walk produces
 * the expected bytes, and the results of contiguous_bytes and the two aligned builders are
 * compared with it. Storages are filled with a counting byte pattern, so a wrong offset or stride
 * shows up as wrong bytes. The tests also pin down when bytes are borrowed from the storage and
 * when they are gathered, by comparing data pointers and the borrowed flag.
 */
#include "spaces/tensor_gather.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace tensor_gather_test {

using Dims = std::vector<std::int64_t>;

// The pattern wraps at 251 instead of 256, so it does not line up with power-of-two strides: byte
// 250 holds 250, byte 251 holds 0 and byte 256 holds 5.
std::vector<std::byte> iota_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i % 251);
  return out;
}

// The plain element-at-a-time odometer, as the reference order.
std::vector<std::byte> odometer_gather(const Tensor& t) {
  // Strides count elements while byte_offset counts bytes, so the element size scales the summed
  // strides but not the starting offset.
  const std::size_t elem = element_size(t.dtype());
  const Dims strides = tensor_strides(t).value();
  const auto data = storage_bytes(t.storage());
  std::vector<std::byte> out;
  std::vector<std::int64_t> index(t.rank(), 0);
  // Rank 0 has one element, so the body runs once with an empty index and offset 0. An empty
  // tensor has none and yields no bytes.
  for (std::uint64_t n = 0; n < numel(t); ++n) {
    std::int64_t offset = 0;
    for (std::size_t j = 0; j < t.rank(); ++j) offset += index[j] * strides[j];
    const std::byte* src = data.data() + t.byte_offset() + elem * offset;
    out.insert(out.end(), src, src + elem);
    // Advances the last axis first and carries leftwards when an axis wraps to 0. For shape [3, 2]
    // with strides {1, 3} the element offsets come out as 0, 3, 1, 4, 2, 5. Testing j before the
    // decrement keeps the unsigned counter from running below zero.
    for (std::size_t j = t.rank(); j-- > 0;) {
      if (++index[j] < t.shape()[j]) break;
      index[j] = 0;
    }
  }
  return out;
}

TEST(ContiguousBytes, ContiguousTensorIsBorrowedFromItsOffset) {
  const Storage storage = Storage::adopt(iota_bytes(32));
  auto t = tensor_new(storage, DType::Int32, {2, 3}, std::nullopt, 4).value();
  auto bytes = contiguous_bytes(t);
  EXPECT_TRUE(bytes.is_borrowed());
  EXPECT_EQ(bytes.data(), storage_bytes(storage).data() + 4);
  EXPECT_EQ(bytes.size(), 24u);

  // Explicit strides that happen to be C order borrow too.
  auto s = tensor_new(storage, DType::Int32, {2, 1, 3}, Dims{3, 7, 1}, 4).value();
  // The 7 sits on an axis of size 1, which is never stepped along, so it does not spoil the C
  // order formed by 3 and 1.
  EXPECT_TRUE(contiguous_bytes(s).is_borrowed());
  EXPECT_EQ(contiguous_bytes(s).data(), storage_bytes(storage).data() + 4);

  // Only the size is checked here: the last axis has stride 9 where C order needs 1, so this empty
  // tensor is not a plain case of borrowing.
  auto empty = tensor_new(storage, DType::Int32, {0, 3}, Dims{9, 9}, 0).value();
  EXPECT_EQ(contiguous_bytes(empty).size(), 0u);
}

TEST(ContiguousBytes, StridedViewsGatherInOdometerOrder) {
  struct Case {
    const char* why;
    DType dtype;
    Dims shape;
    Dims strides;
    std::uint64_t offset;
  };
  // Strides are in elements and offsets in bytes. "Every other row", for instance, starts at byte
  // 2 and reads elements 0 to 3 and 8 to 11 of two bytes each, ending at byte 26. A stride of 0
  // repeats elements, so the gathered result can be larger than the bytes it reads.
  const Case cases[] = {
      {"transpose of [2,3]", DType::Uint8, {3, 2}, {1, 3}, 0},
      {"transpose of Int32 [2,3] at an offset", DType::Int32, {3, 2}, {1, 3}, 8},
      {"HWC image viewed as WHC", DType::Uint8, {4, 3, 3}, {3, 12, 1}, 0},
      {"channels reversed layout, Float64", DType::Float64, {2, 2, 3}, {1, 2, 4}, 0},
      {"every other row", DType::Uint16, {2, 4}, {8, 1}, 2},
      {"broadcast row", DType::Float32, {3, 4}, {0, 1}, 0},
      {"broadcast scalar", DType::Int64, {2, 3}, {0, 0}, 8},
      {"size-1 axes with odd strides", DType::Uint8, {1, 3, 1, 2}, {99, 1, 55, 5}, 1},
      {"rank 0", DType::Float32, {}, {}, 12},
      {"one strided axis", DType::Uint16, {5}, {3}, 0},
      {"dense rows of 5-byte runs", DType::Uint8, {3, 5}, {7, 1}, 0},
  };
  const Storage storage = Storage::adopt(iota_bytes(256));
  for (const auto& c : cases) {
    auto t = tensor_new(storage, c.dtype, c.shape, c.strides, c.offset);
    ASSERT_TRUE(t.has_value()) << c.why << ": " << t.error().message();
    auto got = contiguous_bytes(*t);
    const auto want = odometer_gather(*t);
    // Borrowing must agree with the contiguity test. In this table the rank 0 row is the one that
    // borrows; the others have to be gathered.
    EXPECT_EQ(got.is_borrowed(), tensor_is_contiguous(*t)) << c.why;
    ASSERT_EQ(got.size(), tensor_nbytes(*t)) << c.why;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.span().begin(), got.span().end()))
        << c.why;
  }
}

TEST(ContiguousBytes, TransposeOfInt32GivesTheExpectedElements) {
  // [[0, 1, 2], [3, 4, 5]] viewed transposed is [[0, 3], [1, 4], [2, 5]].
  std::vector<std::int32_t> values{0, 1, 2, 3, 4, 5};
  auto t = tensor_from_bytes(std::as_bytes(std::span(values)), {2, 3}, DType::Int32).value();
  auto view = tensor_new(t.storage(), DType::Int32, {3, 2}, Dims{1, 3}, 0).value();
  auto bytes = contiguous_bytes(view);
  std::vector<std::int32_t> got(6);
  ASSERT_EQ(bytes.size(), 24u);
  // Copying into a vector of the element type reads the values without casting the byte pointer.
  std::memcpy(got.data(), bytes.data(), 24);
  EXPECT_EQ(got, (std::vector<std::int32_t>{0, 3, 1, 4, 2, 5}));
}

TEST(AlignedBuilders, GatherAndConcatLandOnA64ByteBoundary) {
  const Storage storage = Storage::adopt(iota_bytes(64));
  // With storage bytes equal to their positions, this view reads 1, 4, 2, 5, 3, 6 and the plain
  // tensor below reads 10 to 15.
  auto view = tensor_new(storage, DType::Uint8, {3, 2}, Dims{1, 3}, 1).value();
  auto plain = tensor_new(storage, DType::Uint8, {3, 2}, std::nullopt, 10).value();

  // The second argument is the byte count of the result: 3 * 2 one-byte elements here, and 12 for
  // the two tensors joined below.
  Storage gathered = storage_gather_aligned(view, 6);
  EXPECT_EQ(gathered.kind(), Storage::Kind::Aligned);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage_bytes(gathered).data()) % 64, 0u);
  auto want = odometer_gather(view);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), storage_bytes(gathered).begin(),
                         storage_bytes(gathered).end()));

  const Tensor parts[] = {view, plain};
  Storage joined = storage_concat_aligned(parts, 12);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage_bytes(joined).data()) % 64, 0u);
  auto tail = odometer_gather(plain);
  // The joined buffer must hold the parts back to back in list order, so the expected bytes of the
  // first part are extended with those of the second.
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), storage_bytes(joined).begin(),
                         storage_bytes(joined).end()));
}

}  // namespace tensor_gather_test
}  // namespace tavrel::spaces
