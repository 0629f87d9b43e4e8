/*
 * Checks the PNG encoder from both sides: bad sizes must give an exact error text, and good images
 * must survive encoding followed by decode_image with the same channel count and bytes. The
 * comparison is on decoded pixels, so it does not depend on how libpng compresses them.
 */
#include "base/png_encoder.h"

#include "base/image_decode.h"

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
  // Each row reaches one particular check: 2 × 2 RGB needs 12 bytes, so 11 is one short, while
  // 1,000,001 × 1 × 3 = 3,000,003 bytes passes the length check and leaves the refusal to libpng.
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

TEST(PngEncoder, EachLayoutDecodesToItsPixels) {
  for (const PngColor color : {PngColor::Grey, PngColor::Rgb, PngColor::Rgba}) {
    const auto channels = static_cast<std::uint32_t>(color);
    std::vector<std::uint8_t> pixels(3 * 2 * channels);
    // The largest image has 24 bytes, so values stop at 23 × 7 = 161 and stay distinct; swapped
    // channels or rows would differ.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    const auto png = encode_png8(pixels, 3, 2, color);
    ASSERT_TRUE(png.has_value()) << channels;
    const auto decoded = decode_image(std::as_bytes(std::span(*png)));
    ASSERT_TRUE(decoded.has_value()) << channels;
    EXPECT_EQ(decoded->channels, channels);
    EXPECT_EQ((std::vector<std::byte>(decoded->pixels)), (std::vector<std::byte>(
                  reinterpret_cast<const std::byte*>(pixels.data()),
                  reinterpret_cast<const std::byte*>(pixels.data()) + pixels.size())));
  }
  // These 23 bytes would be enough for RGB, which needs 18, but not for RGBA, which needs 24.
  const std::vector<std::uint8_t> short_rgba(3 * 2 * 4 - 1, 0);
  EXPECT_EQ(encode_png8(short_rgba, 3, 2, PngColor::Rgba).error(), "PNG image has fewer bytes than its size needs");
}

}  // namespace png_encoder_test
}  // namespace tavrel::base
