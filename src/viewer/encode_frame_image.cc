#include "viewer/encode_frame_image.h"

#include "base/jpeg_encoder.h"
#include "base/png_encoder.h"

namespace tavrel::viewer {

std::optional<std::vector<std::uint8_t>> encode_frame_image(const RgbFrame& frame, bool as_png,
                                                            std::uint8_t quality) {
  // The frame's own sizes are trusted no further than its pixel count: the
  // encoders refuse a pixel vector shorter than width × height × 3.
  auto encoded = as_png ? base::encode_png_rgb8(frame.pixels, frame.width, frame.height)
                        : base::encode_jpeg_rgb8(frame.pixels, frame.width, frame.height, quality);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace tavrel::viewer
