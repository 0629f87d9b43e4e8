// Decoding PNG and JPEG bytes into 8-bit pixels.
//
// The format is told by the signature bytes, never by a name or a hint. The
// result always has 8 bits per sample, rows top to bottom, channels
// interleaved:
// - PNG: gray 1 channel, gray with alpha 2, RGB 3, RGBA 4; a palette becomes
//   RGB, or RGBA when the file has a transparency chunk; gray of 1, 2 or 4
//   bits is widened to 8; 16-bit samples are scaled to 8 bits with rounding.
// - JPEG: grayscale 1 channel, every other colour space RGB 3.
// The header is read first and the picture refused with the shared image
// buffer text (base/image_buffer_limit.h) before its pixels are allocated, so
// a header claiming a huge picture costs nothing. For PNG the limit covers
// the decoder's own buffers too (its rows are as wide as the file's samples,
// 16-bit ones before their reduction, and twice over): the pixels and
// everything libpng holds stay within the limit together. A damaged or truncated
// stream fails rather than handing back a partly decoded picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/image_buffer_limit.h"

namespace tavrel::base {

struct DecodedImage {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;  // 1, 2, 3 or 4
  // height x width x channels bytes, row-major, channels interleaved.
  std::vector<std::byte> pixels;
};

// The picture in `bytes`, or a printable message: the limit text, the PNG or
// JPEG library's own message, or "unsupported image format; expected PNG or
// JPEG" for anything that starts with neither signature. Callers put their
// own prefix in front. Safe to call from any thread. `buffer_limit` is
// kImageBufferLimit but in tests.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::byte> bytes,
                                                      std::uint64_t buffer_limit = kImageBufferLimit);

}  // namespace tavrel::base
