/*
 * Picks the PNG or JPEG reader by the first bytes of the input and passes the buffer limit on to
 * it. Anything else is refused here with a fixed message.
 */
#include "base/image_decode.h"

#include <algorithm>
#include <array>

#include "base/internal/image_decode_formats.h"

namespace tavrel::base {

namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<unsigned char, 3> kJpegSignature = {0xff, 0xd8, 0xff};

template <std::size_t N>
bool starts_with_signature(std::span<const std::byte> bytes, const std::array<unsigned char, N>& sig) {
  // The length is tested first because std::equal is given no end for the input and would read
  // past a shorter one.
  if (bytes.size() < N) return false;
  return std::equal(sig.begin(), sig.end(), bytes.begin(),
                    [](unsigned char s, std::byte b) { return std::byte{s} == b; });
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::span<const std::byte> bytes, std::uint64_t buffer_limit) {
  // The signatures differ in their first byte, so the order of these tests does not matter.
  if (starts_with_signature(bytes, kPngSignature)) return internal::decode_png_image(bytes, buffer_limit);
  if (starts_with_signature(bytes, kJpegSignature)) return internal::decode_jpeg_image(bytes, buffer_limit);
  return std::unexpected(std::string("unsupported image format; expected PNG or JPEG"));
}

}  // namespace tavrel::base
