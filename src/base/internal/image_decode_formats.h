// The two format decoders behind decode_image, which has already matched the
// signature. Not for use outside base/image_decode.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/image_decode.h"

namespace tavrel::base::internal {

std::expected<DecodedImage, std::string> decode_png_image(std::span<const std::byte> bytes, std::uint64_t buffer_limit);
std::expected<DecodedImage, std::string> decode_jpeg_image(std::span<const std::byte> bytes, std::uint64_t buffer_limit);

}  // namespace tavrel::base::internal
