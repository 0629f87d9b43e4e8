/*
 * Builds small tensors over one shared storage at chosen byte offsets and asks whether they join
 * into one range. One test checks the address, size and contents of a joined range after its
 * sources are gone; the other goes through layouts that must be refused. The default lanes hold
 * four floats, 16 bytes each, so offsets 16 apart are adjacent.
 */
#include "spaces/adjacent_tensors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/storage.h"

namespace tavrel::spaces {
namespace adjacent_tensors_test {

// Four-element float32 views of one 64-float storage at the byte offsets.
std::vector<Tensor> views(const Storage& storage, std::vector<std::uint64_t> offsets,
                          std::vector<std::int64_t> shape = {4}, DType dtype = DType::Float32) {
  std::vector<Tensor> out;
  // The result is dereferenced unchecked, so offsets and shape must fit the storage.
  for (std::uint64_t at : offsets) out.push_back(*tensor_new(storage, dtype, shape, std::nullopt, at));
  return out;
}

Storage storage_of_floats() {
  std::vector<std::byte> bytes(64 * 4);
  // Each byte holds its own index, 0 to 255 without repeats, so a byte's value tells where it came
  // from.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
  return storage_copy_aligned(bytes);
}

// The pointers borrow from `tensors`, which must outlive their use.
std::vector<const Tensor*> pointers(const std::vector<Tensor>& tensors) {
  std::vector<const Tensor*> out;
  for (const Tensor& t : tensors) out.push_back(&t);
  return out;
}

TEST(AdjacentTensors, LanesSideBySideAreOneRangeThatKeepsTheirBytesAlive) {
  std::optional<base::SharedBytes> joined;
  const std::byte* start = nullptr;
  {
    // The storage and lanes end with this block, so the reads after it rely on the owners held by
    // `joined`.
    const Storage storage = storage_of_floats();
    const auto lanes = views(storage, {16, 32, 48});
    start = storage.bytes().data() + 16;
    const std::int64_t shape[] = {4};
    joined = adjacent_tensor_bytes(pointers(lanes), DType::Float32, shape);
  }
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->data(), start);
  ASSERT_EQ(joined->size(), 48u);
  // The first lane starts at byte 16, so byte i of the range must hold 16 + i.
  for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(joined->data()[i], static_cast<std::byte>(16 + i));
}

TEST(AdjacentTensors, AnyOtherLayoutIsRefused) {
  const Storage storage = storage_of_floats();
  struct Case {
    std::string name;
    std::vector<Tensor> lanes;
    DType dtype = DType::Float32;
    std::vector<std::int64_t> shape = {4};
  };
  std::vector<Case> cases;
  cases.push_back({"one lane", views(storage, {0})});
  cases.push_back({"out of order", views(storage, {16, 0})});
  // Lane 1 would have to start at 16, not 20.
  cases.push_back({"a gap", views(storage, {0, 20})});
  // The lanes are adjacent here; only the requested dtype differs from theirs.
  cases.push_back({"another type", views(storage, {0, 16})});
  cases.back().dtype = DType::Int32;
  // Two floats take 8 bytes, so these lanes touch as well and only the shape is wrong.
  cases.push_back({"another shape", views(storage, {0, 8}, {2})});
  cases.push_back({"empty lanes", views(storage, {0, 0}, {0})});
  // The shape is made to match, which leaves the zero size as the reason for refusal.
  cases.back().shape = {0};
  // The second lane starts where a contiguous first one would end, so the stride alone spoils the
  // pair.
  auto strided = *tensor_new(storage, DType::Float32, {4}, std::vector<std::int64_t>{2}, 0);
  cases.push_back({"strided", {strided, *tensor_new(storage, DType::Float32, {4}, std::nullopt, 16)}});
  for (const Case& c : cases) {
    EXPECT_FALSE(adjacent_tensor_bytes(pointers(c.lanes), c.dtype, c.shape).has_value()) << c.name;
  }
  // Two entries, so that the null check is reached rather than the check for at least two.
  const Tensor* missing[] = {nullptr, nullptr};
  const std::int64_t four[] = {4};
  EXPECT_FALSE(adjacent_tensor_bytes(missing, DType::Float32, four).has_value());
}

}  // namespace adjacent_tensors_test
}  // namespace tavrel::spaces
