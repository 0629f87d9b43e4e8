// Baseline JPEG encoding of packed 8-bit RGB images, through libjpeg-turbo.
//
// The TurboJPEG interface of libjpeg-turbo is used rather than the libjpeg
// one: it reports failures as return values, so no error jump has to cross
// C++ frames.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavrel::base {

// Encodes a width × height image of R, G, B bytes per pixel, rows from the
// top, as a baseline (sequential, Huffman-coded) JFIF file with 4:2:0 chroma
// at `quality` on the usual 1 to 100 scale; 0 is read as 1 and anything above
// 100 as 100, so those encode byte for byte alike. Bytes past
// width × height × 3 are ignored. Fails, with a reason text, on a zero side,
// a side above 65535 (the format's limit), fewer bytes than the image needs,
// or a libjpeg-turbo failure. Never throws.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb8(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality);

}  // namespace tavrel::base
