// frame_to_rgb: converts a caller's interleaved (HWC) 8-bit frame to RgbFrame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "viewer/rgb_frame.h"

namespace tavrel::viewer {

// Converts `bytes`, a width × height frame of `channels` bytes per pixel, rows
// from the top: one channel is grey (g gives g, g, g); three are copied as
// they are; four or more keep their first three (R, G, B) and drop the rest
// (alpha for four). Bytes past width × height × channels are ignored.
// Returns nothing for two channels (neither shown nor recorded), for zero
// channels, when width × height × channels overflows, and when `bytes` is
// shorter than that. Keeps no state; safe on any thread.
std::optional<RgbFrame> frame_to_rgb(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t channels);

// width × height × channels, or nothing when it does not fit a size_t.
std::optional<std::size_t> hwc_byte_count(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t channels);

}  // namespace tavrel::viewer
