/*
 * Turns raw RGB rows into JPEG bytes in one call: the arguments are checked first, then
 * libjpeg-turbo compresses into a buffer it allocates, and the result is copied into a vector.
 * Both library resources sit in unique_ptrs whose deleters call the matching tj function, so each
 * return path frees them.
 */
#include "base/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <new>

namespace tavrel::base {

namespace {

constexpr std::uint32_t kJpegMaxSide = 65535;

struct TurboJpegHandleFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboJpegBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb8(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality) {
  if (width == 0 || height == 0) return std::unexpected(std::string("JPEG image has a zero side"));
  if (width > kJpegMaxSide || height > kJpegMaxSide) {
    return std::unexpected(std::string("JPEG image side above 65535"));
  }
  // Widened to 64 bits before multiplying: 65535 × 65535 × 3 is 12884508675, which would wrap in
  // 32 bits and let a short buffer pass.
  const std::uint64_t needed = static_cast<std::uint64_t>(width) * height * 3;
  if (rgb.size() < needed) return std::unexpected(std::string("JPEG image has fewer bytes than its size needs"));
  const int clamped = std::clamp(quality, 1, 100);
  std::unique_ptr<void, TurboJpegHandleFree> handle(tjInitCompress());
  if (!handle) return std::unexpected(std::string("JPEG encoding failed: ") + tjGetErrorStr2(nullptr));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), static_cast<int>(width) * 3,
                  static_cast<int>(height), TJPF_RGB, &raw, &size, TJSAMP_420, clamped, 0);
  // Takes ownership before the status is looked at, so a buffer allocated by a failed call is
  // freed too.
  std::unique_ptr<unsigned char, TurboJpegBufferFree> buffer(raw);
  if (status != 0) return std::unexpected(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  try {
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("JPEG encoding failed: out of memory"));
  }
}

}  // namespace tavrel::base
