/*
 * Turns interleaved 8-bit pixels into a tightly packed RGB frame. The overflow-checked byte count
 * comes first: it decides whether the input is long enough and gives the pixel count that bounds
 * the copy loops.
 */
#include "viewer/frame_to_rgb.h"

#include <algorithm>
#include <cstddef>

namespace tavrel::viewer {

std::optional<std::size_t> hwc_byte_count(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t channels) {
  std::size_t pixels = 0;
  std::size_t bytes = 0;
  // With a 64-bit size_t the product of two 32-bit sizes fits, so there only the multiplication by
  // channels can overflow.
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &pixels) ||
      __builtin_mul_overflow(pixels, static_cast<std::size_t>(channels), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<RgbFrame> frame_to_rgb(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t channels) {
  const std::optional<std::size_t> needed = hwc_byte_count(width, height, channels);
  // Zero channels must be refused before the division below. A zero width or height passes and
  // yields an empty frame.
  if (!needed || channels == 0 || channels == 2 || bytes.size() < *needed) return std::nullopt;
  const std::size_t pixel_count = *needed / channels;
  RgbFrame frame{width, height, {}};
  frame.pixels.resize(pixel_count * 3);
  std::uint8_t* out = frame.pixels.data();
  const std::uint8_t* in = bytes.data();
  if (channels == 3) {
    std::copy_n(in, pixel_count * 3, out);
  } else if (channels == 1) {
    for (std::size_t i = 0; i < pixel_count; ++i) {
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
    }
  } else {
    for (std::size_t i = 0; i < pixel_count; ++i) {
      // Steps by the full channel count, so the fourth and later bytes are skipped.
      const std::uint8_t* pixel = in + i * channels;
      out[3 * i] = pixel[0];
      out[3 * i + 1] = pixel[1];
      out[3 * i + 2] = pixel[2];
    }
  }
  return frame;
}

}  // namespace tavrel::viewer
