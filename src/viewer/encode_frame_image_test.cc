/*
 * Encodes frames through encode_frame_image and reads the bytes back with libpng or TurboJPEG, so
 * the encoder is judged by a separate decoder. PNG has to return identical pixels, while JPEG only
 * has to stay close and is also checked for its markers and its quality clamp. The helper decoders
 * return nothing on a bad stream, which the tests turn into a failed assertion. The last test
 * feeds frames that have no pixels or too few and expects no bytes at all.
 */
#include "viewer/encode_frame_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrel::viewer {
namespace encode_frame_image_test {

using Bytes = std::vector<std::uint8_t>;

// A gradient with a sharp edge and noise-like texture: every PNG row filter
// has something to choose between, and JPEG has detail to lose.
RgbFrame test_pattern(std::uint32_t width, std::uint32_t height) {
  RgbFrame frame{width, height, Bytes(static_cast<std::size_t>(width) * height * 3)};
  // The fixed seed gives the same pixels on each run, so the JPEG error bound below is repeatable.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      std::uint8_t* p = &frame.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      // Needs a width of at least 2, since it divides by width - 1. At width 64 the last column
      // gives 63 * 255 / 63 = 255.
      p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<std::uint8_t>(x < width / 2 ? 30 : 220);
      // The XOR touches only the low three bits: row 47 is 188 plus or minus a little noise.
      p[2] = static_cast<std::uint8_t>((y * 4) ^ ((state >> 16) & 7));
    }
  }
  return frame;
}

// libpng's own reader, as the independent decoder.
std::optional<RgbFrame> decode_png(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Set after the header read, which fills in the file's own format. PNG_IMAGE_SIZE then counts
  // three bytes per pixel: 33 x 17 needs 1683.
  image.format = PNG_FORMAT_RGB;
  RgbFrame frame{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) return std::nullopt;
  return frame;
}

std::optional<RgbFrame> decode_jpeg(const Bytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  std::optional<RgbFrame> frame;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
    RgbFrame out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                 Bytes(static_cast<std::size_t>(width) * height * 3)};
    // A pitch of 0 means rows of width * 3 bytes without padding, the layout of RgbFrame.
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.pixels.data(), width, 0, height, TJPF_RGB, 0) == 0) {
      frame = std::move(out);
    }
  }
  // Both failure paths fall through to here, so the handle is released whatever happened.
  tjDestroy(handle);
  return frame;
}

TEST(EncodeFrameImage, PngDecodesToTheSamePixels) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{33u, 17u}, std::pair{64u, 48u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The single pixel is written out because test_pattern cannot make a frame one pixel wide.
    RgbFrame frame = w == 1 ? RgbFrame{1, 1, {200, 100, 50}} : test_pattern(w, h);
    const auto png = encode_frame_image(frame, true, 0);
    ASSERT_TRUE(png.has_value());
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    const auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, frame);
  }
}

TEST(EncodeFrameImage, JpegDecodesCloseToThePixels) {
  const RgbFrame frame = test_pattern(64, 48);
  const auto jpeg = encode_frame_image(frame, false, 90);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(Bytes(jpeg->begin(), jpeg->begin() + 3), (Bytes{0xFF, 0xD8, 0xFF}));
  // Baseline: a sequential Huffman frame header (SOF0), never progressive (SOF2).
  bool sof0 = false, sof2 = false;
  // Scanning the raw bytes works because JPEG stuffs a zero after a 0xFF in its entropy-coded
  // data, so image data cannot imitate either marker.
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) {
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) sof0 = true;
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC2) sof2 = true;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
  const auto decoded = decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 64u);
  ASSERT_EQ(decoded->height, 48u);
  // 64 x 48 pixels make 9216 samples, so the summed error must stay below 55296.
  double error = 0;
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    error += std::abs(int(frame.pixels[i]) - int(decoded->pixels[i]));
  }
  EXPECT_LT(error / frame.pixels.size(), 6.0) << "mean absolute error at quality 90";
}

TEST(EncodeFrameImage, JpegQualityIsClampedToOneThroughHundred) {
  const RgbFrame frame = test_pattern(32, 32);
  const auto q0 = encode_frame_image(frame, false, 0);
  const auto q1 = encode_frame_image(frame, false, 1);
  const auto q2 = encode_frame_image(frame, false, 2);
  const auto q100 = encode_frame_image(frame, false, 100);
  const auto q200 = encode_frame_image(frame, false, 200);
  ASSERT_TRUE(q0 && q1 && q2 && q100 && q200);
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q100, *q200);
  EXPECT_NE(*q1, *q2) << "the scale is not flat: the clamp is what makes 0 and 1 equal";
  EXPECT_GT(q100->size(), q1->size());
}

TEST(EncodeFrameImage, InconsistentFramesGiveNothing) {
  EXPECT_FALSE(encode_frame_image(RgbFrame{0, 0, {}}, true, 0).has_value());
  EXPECT_FALSE(encode_frame_image(RgbFrame{0, 0, {}}, false, 80).has_value());
  // A 2 x 2 frame needs 12 bytes; 11 is one short.
  EXPECT_FALSE(encode_frame_image(RgbFrame{2, 2, Bytes(11)}, true, 0).has_value());
  EXPECT_FALSE(encode_frame_image(RgbFrame{2, 2, Bytes(11)}, false, 80).has_value());
}

}  // namespace encode_frame_image_test
}  // namespace tavrel::viewer
