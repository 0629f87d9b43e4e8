/*
 * Runs check_image_buffer over sizes at, just over and far beyond the 1 GiB limit, then checks the
 * wording of one refusal.
 */
#include "base/image_buffer_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrel::base {
namespace image_buffer_limit_test {

struct LimitCase {
  std::uint64_t rows, cols, channels, element_bytes;
  bool fits;
  const char* why;
};

// In the three wrapping rows the full product is exactly 2^64, which is 0 in 64 bits and would
// pass a bare comparison with the limit. Each row overflows at a different multiplication, so all
// three checks are needed.
const LimitCase kLimitCases[] = {
    {1024, 1024, 1024, 1, true, "exactly 1 GiB"},
    {1024, 1024, 1025, 1, false, "one plane over"},
    {512, 512, 512, 8, true, "1 GiB of 8-byte samples"},
    {512, 512, 513, 8, false, "the element size counts"},
    {0, std::numeric_limits<std::uint64_t>::max(), 3, 8, true, "an empty picture holds nothing"},
    {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, 1, false, "product wraps to 0 in 64 bits"},
    {std::uint64_t{1} << 40, std::uint64_t{1} << 20, 16, 1, false, "wraps on the channels"},
    {std::uint64_t{1} << 20, std::uint64_t{1} << 20, 1 << 20, 16, false, "wraps on the element size"},
};

TEST(ImageBufferLimit, ProductsAreCheckedWithoutWrapping) {
  for (const auto& c : kLimitCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(!check_image_buffer(c.rows, c.cols, c.channels, c.element_bytes).has_value(), c.fits);
  }
  // 30,000,000,000 bytes fit 64 bits without wrapping, so this refusal comes from the limit alone.
  EXPECT_EQ(check_image_buffer(100000, 100000, 3).value_or(""),
            "image of 100000x100000x3 exceeds the 1073741824-byte buffer limit");
}

}  // namespace image_buffer_limit_test
}  // namespace tavrel::base
