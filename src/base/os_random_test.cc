#include "base/os_random.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace os_random_test {

// A request larger than one getrandom read may return is filled whole, and
// two fills differ (a source that returned zeros or repeated itself would
// fail one of the two).
TEST(FillOsRandom, FillsEveryByteAndTwoFillsDiffer) {
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint8_t, 4096> second{};
  ASSERT_TRUE(fill_os_random(first).has_value());
  ASSERT_TRUE(fill_os_random(second).has_value());
  EXPECT_NE(first, second);
  EXPECT_GT(std::count(first.begin(), first.end(), 0), 0);
  EXPECT_LT(std::count(first.begin(), first.end(), 0), 64) << "about 16 zero bytes are expected in 4096";
  EXPECT_TRUE(fill_os_random({}).has_value());
}

}  // namespace os_random_test
}  // namespace tavrel::base
