/*
 * Checks that a vector's buffer is adopted in place, and that a subrange outlives the range it
 * came from.
 */
#include "base/shared_bytes.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace shared_bytes_test {

TEST(SharedBytes, VectorIsTakenOverWithoutCopy) {
  std::vector<std::byte> v(100, std::byte{7});
  const std::byte* p = v.data();
  auto s = SharedBytes::from_vector(std::move(v));
  EXPECT_EQ(s.data(), p);
  EXPECT_EQ(s.size(), 100u);
}

TEST(SharedBytes, SubrangeKeepsOwnerAlive) {
  SharedBytes sub;
  {
    auto whole = SharedBytes::copy_of(std::string_view("hello world"));
    // Bytes 6 to 10 are "world"; once `whole` is gone, `sub` alone keeps the buffer alive.
    sub = whole.subrange(6, 5);
  }
  EXPECT_EQ(sub.chars(), "world");
  EXPECT_EQ(sub, SharedBytes::copy_of(std::string_view("world")));
  EXPECT_EQ(SharedBytes(), SharedBytes::copy_of(std::string_view("")));
}

}  // namespace shared_bytes_test
}  // namespace tavrel::base
