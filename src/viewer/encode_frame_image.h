// encode_frame_image: an RgbFrame as PNG or JPEG bytes, for the viewer's web
// page and its terminal images.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "viewer/rgb_frame.h"

namespace tavrel::viewer {

// PNG (8 bits per channel, fast compression, adaptive row filters, lossless)
// when `as_png`, else baseline JPEG at `quality` on the 1 to 100 scale, 0
// counting as 1 and anything above 100 as 100. Returns nothing when the
// encoder fails (an empty or inconsistent frame included). Keeps no state;
// safe on any thread.
std::optional<std::vector<std::uint8_t>> encode_frame_image(const RgbFrame& frame, bool as_png,
                                                            std::uint8_t quality);

}  // namespace tavrel::viewer
