// rgb_to_yuv420: packed RGB to the three planes of an 8-bit 4:2:0 picture,
// BT.601 limited range, in integer arithmetic so every build gives the same
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::viewer {

// The planes of a width × height frame encoded as W × H, W and H being width
// and height with their lowest bit cleared: luma W × H, each chroma plane
// (width / 2) × (height / 2), rows packed.
struct Yuv420Planes {
  std::uint32_t luma_width = 0;    // W
  std::uint32_t luma_height = 0;   // H
  std::uint32_t chroma_width = 0;  // width / 2
  std::uint32_t chroma_height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;  // Cb
  std::vector<std::uint8_t> v;  // Cr
};

// Planes sized for a width × height frame, allocated once and reused for
// every frame of a recording.
Yuv420Planes make_yuv420_planes(std::uint32_t width, std::uint32_t height);

// Converts `rgb`, a width × height frame of R, G, B bytes (row length
// width × 3, odd widths included), into `planes`, which must come from
// make_yuv420_planes(width, height); `rgb` must hold at least width × height × 3
// bytes. Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 per pixel; Cb and Cr come
// from the floored means of each 2 × 2 block, Cb = ((-38 R - 74 G + 112 B +
// 128) >> 8) + 128, Cr = ((112 R - 94 G - 18 B + 128) >> 8) + 128, with >>
// flooring negative sums. The last column of an odd width and the last row
// of an odd height are not read.
void rgb_to_yuv420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                   Yuv420Planes& planes);

}  // namespace tavrel::viewer
