// RgbFrame: a frame converted to packed 8-bit RGB, the one pixel layout the
// viewer's displays, its page images and the video recorder work from.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::viewer {

struct RgbFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width × height × 3 bytes: R, G, B per pixel, rows from the top, pixels
  // from the left.
  std::vector<std::uint8_t> pixels;

  friend bool operator==(const RgbFrame&, const RgbFrame&) = default;
};

}  // namespace tavrel::viewer
