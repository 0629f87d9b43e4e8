/*
 * Checks through addresses and fill bytes that small ranges are writable, that a released large
 * buffer is reused, and that a held one is not.
 */
#include "base/buffer_for_overwrite.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace buffer_for_overwrite_test {

TEST(BufferForOverwrite, SmallAndEmptyRangesAreWritable) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kHugePage - 1}) {
    auto buffer = buffer_for_overwrite(size);
    ASSERT_NE(buffer, nullptr) << size;
    // Size 0 still promises one byte of room, so one byte is written.
    std::memset(buffer.get(), 0x5A, size == 0 ? 1 : size);
  }
}

TEST(BufferForOverwrite, AReleasedLargeBufferServesTheNextOfAboutItsSize) {
  // 17 bytes past three huge pages; the later request is 83 bytes short of three, so reuse must
  // tolerate crossing that boundary.
  const std::size_t size = 3 * kHugePage + 17;
  auto first = buffer_for_overwrite(size);
  std::byte* const address = first.get();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(address) % kHugePage, 0u);
  first.reset();
  auto again = buffer_for_overwrite(size - 100);
  EXPECT_EQ(again.get(), address);
  // Far smaller ranges do not take a large kept buffer.
  again.reset();
  // Were the large buffer still held, differing addresses would prove nothing.
  auto small = buffer_for_overwrite(kHugePage);
  EXPECT_NE(small.get(), address);
}

TEST(BufferForOverwrite, ABufferStillHeldIsNeverHandedOutAgain) {
  const std::size_t size = 2 * kHugePage;
  auto held = buffer_for_overwrite(size);
  std::memset(held.get(), 1, size);
  auto shared = held;  // a second holder, as a view of a decoded field
  held.reset();
  auto other = buffer_for_overwrite(size);
  EXPECT_NE(other.get(), shared.get());
  std::memset(other.get(), 2, size);
  // The last byte would read 2 if the two ranges overlapped at their ends.
  EXPECT_EQ(shared.get()[size - 1], std::byte{1});
}

}  // namespace buffer_for_overwrite_test
}  // namespace tavrel::base
