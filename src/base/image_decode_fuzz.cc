// libFuzzer target over the PNG and JPEG decoder. For every input the
// decoder must either fail with a non-empty message or return a picture
// whose pixel count matches its header and whose channel count is 1 to 4;
// reading past the input, a longjmp over a live object or an unchecked size
// shows up as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto image = tavrel::base::decode_image(bytes);
  if (!image) {
    if (image.error().empty()) std::abort();
    return 0;
  }
  const std::uint64_t expected = std::uint64_t{image->height} * image->width * image->channels;
  if (image->channels < 1 || image->channels > 4 || image->pixels.size() != expected) std::abort();
  return 0;
}
