/*
 * Sizes the planes once, then fills them frame by frame: one pass writes luma per pixel, a second
 * averages 2 × 2 blocks for chroma. Loop bounds come from the planes and the source row length
 * from the width, so both must describe the same frame.
 */
#include "viewer/record/rgb_to_yuv420.h"

#include <cstddef>

namespace tavrel::viewer {

Yuv420Planes make_yuv420_planes(std::uint32_t width, std::uint32_t height) {
  Yuv420Planes planes;
  // Clearing the low bit keeps luma at twice the chroma size: width 5 gives 4 and 2. A side of 1
  // gives empty planes.
  planes.luma_width = width & ~1u;
  planes.luma_height = height & ~1u;
  planes.chroma_width = width / 2;
  planes.chroma_height = height / 2;
  // Widened before multiplying, so the product is not formed in 32 bits.
  planes.y.resize(static_cast<std::size_t>(planes.luma_width) * planes.luma_height);
  planes.u.resize(static_cast<std::size_t>(planes.chroma_width) * planes.chroma_height);
  planes.v.resize(planes.u.size());
  return planes;
}

void rgb_to_yuv420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t /*height*/,
                   Yuv420Planes& planes) {
  // Uses the full width, not w: at width 5 a row is 15 bytes, though only 12 are read.
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  const std::uint32_t w = planes.luma_width;
  const std::uint8_t* src = rgb.data();
  // Right shifts of negative ints are arithmetic (floor) in C++20 and later.
  for (std::uint32_t y = 0; y < planes.luma_height; ++y) {
    const std::uint8_t* row = src + stride * y;
    std::uint8_t* out = planes.y.data() + static_cast<std::size_t>(w) * y;
    for (std::uint32_t x = 0; x < w; ++x) {
      const int r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
      // Stays within 16 to 235, so the cast loses nothing. White: (220 * 255 + 128) >> 8 = 219,
      // plus 16 is 235.
      out[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  const std::uint32_t cw = planes.chroma_width;
  for (std::uint32_t j = 0; j < planes.chroma_height; ++j) {
    const std::uint8_t* top = src + stride * (2 * static_cast<std::size_t>(j));
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* out_u = planes.u.data() + static_cast<std::size_t>(cw) * j;
    std::uint8_t* out_v = planes.v.data() + static_cast<std::size_t>(cw) * j;
    for (std::uint32_t i = 0; i < cw; ++i) {
      // Two pixels of three bytes per block.
      const std::size_t a = 6 * static_cast<std::size_t>(i);
      const int r = (top[a] + top[a + 3] + bottom[a] + bottom[a + 3]) >> 2;
      const int g = (top[a + 1] + top[a + 4] + bottom[a + 1] + bottom[a + 4]) >> 2;
      const int b = (top[a + 2] + top[a + 5] + bottom[a + 2] + bottom[a + 5]) >> 2;
      // Each set of weights sums to zero, so greys give 128. Results stay within 16 to 240.
      out_u[i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out_v[i] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

}  // namespace tavrel::viewer
