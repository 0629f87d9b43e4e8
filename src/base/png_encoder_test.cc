#include "base/png_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::base {
namespace png_encoder_test {

TEST(PngEncoder, RefusesImagesItCannotWrite) {
  struct Case {
    std::string name;
    std::uint32_t width, height;
    std::size_t bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero width", 0, 4, 12, "PNG image has a zero side"},
      {"zero height", 4, 0, 12, "PNG image has a zero side"},
      {"one byte short", 2, 2, 11, "PNG image has fewer bytes than its size needs"},
      // libpng's own limit; its error text comes through.
      {"wider than libpng takes", 1'000'001, 1, 3'000'003, "PNG encoding failed: Invalid IHDR data"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> rgb(c.bytes, 1);
    const auto png = encode_png_rgb8(rgb, c.width, c.height);
    ASSERT_FALSE(png.has_value()) << c.name;
    EXPECT_EQ(png.error(), c.error) << c.name;
  }
  const std::vector<std::uint8_t> one_pixel = {1, 2, 3, 99};
  EXPECT_TRUE(encode_png_rgb8(one_pixel, 1, 1).has_value()) << "extra bytes are ignored";
}

}  // namespace png_encoder_test
}  // namespace tavrel::base
