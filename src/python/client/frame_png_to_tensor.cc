#include "python/client/frame_png_to_tensor.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/image_decode.h"
#include "python/tensor/tensor_build.h"

namespace tavrel::python {
namespace {

// The bit depth the PNG header names (the decoder's pixels are always 8-bit,
// so only the header tells a 16-bit source apart); 8 for anything else.
std::uint8_t png_source_bit_depth(std::span<const std::byte> frame) {
  constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  constexpr std::size_t kBitDepthOffset = 8 + 4 + 4 + 4 + 4;  // signature, length, "IHDR", width, height
  if (frame.size() <= kBitDepthOffset || std::memcmp(frame.data(), kSignature.data(), kSignature.size()) != 0) {
    return 8;
  }
  if (std::memcmp(frame.data() + 12, "IHDR", 4) != 0) return 8;
  return static_cast<std::uint8_t>(frame[kBitDepthOffset]);
}

// Gray (1), gray with alpha (2) or RGB (3) pixels as RGBA, alpha 255 where
// the source has none.
std::vector<std::byte> widen_to_rgba(const base::DecodedImage& image) {
  const std::size_t pixels = static_cast<std::size_t>(image.height) * image.width;
  std::vector<std::byte> rgba(pixels * 4);
  const std::byte* in = image.pixels.data();
  std::byte* out = rgba.data();
  for (std::size_t i = 0; i < pixels; ++i, in += image.channels, out += 4) {
    switch (image.channels) {
      case 1:
        out[0] = out[1] = out[2] = in[0];
        out[3] = std::byte{0xFF};
        break;
      case 2:
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[1];
        break;
      default:
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = std::byte{0xFF};
        break;
    }
  }
  return rgba;
}

}  // namespace

PyResult<PyRef> frame_png_to_tensor(std::span<const std::byte> frame) {
  auto decoded = base::decode_image(frame);
  if (!decoded) return raise(PyExc_RuntimeError, decoded.error());
  base::DecodedImage& image = *decoded;
  const auto height = static_cast<std::int64_t>(image.height);
  const auto width = static_cast<std::int64_t>(image.width);
  const bool wide_source = png_source_bit_depth(frame) > 8;
  if (image.channels == 2 || (wide_source && image.channels != 4)) {
    return py_tensor_from_bytes(widen_to_rgba(image), {height, width, 4}, "uint8");
  }
  if (image.channels == 1) return py_tensor_from_bytes(std::move(image.pixels), {height, width}, "uint8");
  return py_tensor_from_bytes(std::move(image.pixels), {height, width, static_cast<std::int64_t>(image.channels)},
                              "uint8");
}

}  // namespace tavrel::python
