// JPEG through libjpeg-turbo's TurboJPEG interface, which keeps libjpeg's
// longjmp inside the library.
#include <turbojpeg.h>

#include "base/image_buffer_limit.h"
#include "base/internal/image_decode_formats.h"

namespace tavrel::base::internal {

namespace {

// Owns one decompressor handle for the length of a call.
class JpegDecompressor {
 public:
  JpegDecompressor() : handle_(tjInitDecompress()) {}
  ~JpegDecompressor() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  tjhandle get() const { return handle_; }
  std::string error_text() const { return std::string(tjGetErrorStr2(handle_)); }

 private:
  tjhandle handle_;
};

}  // namespace

std::expected<DecodedImage, std::string> decode_jpeg_image(std::span<const std::byte> bytes,
                                                           std::uint64_t buffer_limit) {
  JpegDecompressor decompressor;
  if (decompressor.get() == nullptr) return std::unexpected(decompressor.error_text());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor.get(), data, size, &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected(decompressor.error_text());
  }
  if (width <= 0 || height <= 0) return std::unexpected(std::string("JPEG header has no pixels"));
  const bool gray = colorspace == TJCS_GRAY;
  const std::uint32_t channels = gray ? 1 : 3;
  if (auto over = check_image_buffer(static_cast<std::uint64_t>(height),
                                     static_cast<std::uint64_t>(width), channels, 1, buffer_limit)) {
    return std::unexpected(std::move(*over));
  }
  DecodedImage image;
  image.height = static_cast<std::uint32_t>(height);
  image.width = static_cast<std::uint32_t>(width);
  image.channels = channels;
  image.pixels.resize(static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * channels);
  // A warning (premature end of data, corrupt segment) becomes a failure: the
  // library would otherwise hand back a picture whose damaged part is filled
  // in. The scan limit stops progressive files built to take forever.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(decompressor.get(), data, size,
                    reinterpret_cast<unsigned char*>(image.pixels.data()), width, 0, height,
                    gray ? TJPF_GRAY : TJPF_RGB, flags) != 0) {
    return std::unexpected(decompressor.error_text());
  }
  return image;
}

}  // namespace tavrel::base::internal
