// PNG encoding of packed 8-bit greyscale, RGB and RGBA images, through libpng.
//
// One encoder for every PNG the system writes (viewer frames, rendered
// frames handed to Python), so all of them come out alike: 8 bits per
// channel, no interlacing, fast zlib compression and libpng's adaptive choice
// among all five row filters.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavrel::base {

// Encodes a width × height image of R, G, B bytes per pixel, rows from the
// top, as a complete PNG file in memory. Bytes past width × height × 3 are
// ignored. Fails, with a reason text, on a zero or oversized side (libpng
// takes at most 1,000,000 pixels per side), on fewer bytes than the image
// needs, and when libpng or the allocator gives up. Never throws.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

// The pixel layouts encode_png8 writes: one, three or four bytes per pixel.
enum class PngColor : std::uint8_t { Grey = 1, Rgb = 3, Rgba = 4 };

// encode_png_rgb8 for any of the three layouts, with the same refusals.
std::expected<std::vector<std::uint8_t>, std::string> encode_png8(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, PngColor color);

}  // namespace tavrel::base
