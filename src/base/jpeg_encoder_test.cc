/*
 * Checks the argument refusals of encode_jpeg_rgb8 with their exact texts, and that surplus input
 * bytes do no harm.
 */
#include "base/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::base {
namespace jpeg_encoder_test {

TEST(JpegEncoder, RefusesImagesItCannotWrite) {
  struct Case {
    std::string name;
    std::uint32_t width, height;
    std::size_t bytes;
    std::string error;
  };
  // The zero-side cases bring 12 bytes, so the byte count cannot be what fails them. A 2 × 2 image
  // needs 12 bytes, which makes 11 one short.
  const std::vector<Case> cases = {
      {"zero width", 0, 4, 12, "JPEG image has a zero side"},
      {"zero height", 4, 0, 12, "JPEG image has a zero side"},
      {"side above the format's limit", 65536, 1, 65536 * 3, "JPEG image side above 65535"},
      {"one byte short", 2, 2, 11, "JPEG image has fewer bytes than its size needs"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> rgb(c.bytes, 1);
    const auto jpeg = encode_jpeg_rgb8(rgb, c.width, c.height, 80);
    ASSERT_FALSE(jpeg.has_value()) << c.name;
    EXPECT_EQ(jpeg.error(), c.error) << c.name;
  }
  // One pixel needs three bytes; the 99 is surplus.
  const std::vector<std::uint8_t> one_pixel = {1, 2, 3, 99};
  EXPECT_TRUE(encode_jpeg_rgb8(one_pixel, 1, 1, 80).has_value()) << "extra bytes are ignored";
}

}  // namespace jpeg_encoder_test
}  // namespace tavrel::base
