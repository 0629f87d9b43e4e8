// Image layouts: the pixel order of a frame, shared by the environment's
// image tags and the model's image inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrel::adapters {

// Height, width, channel or channel, height, width.
enum class ImageLayout : std::uint8_t { Hwc, Chw };

inline constexpr std::array<std::string_view, 2> kImageLayoutNames = {"hwc", "chw"};

// "hwc", "chw".
inline std::string_view image_layout_name(ImageLayout l) { return kImageLayoutNames[static_cast<std::size_t>(l)]; }

}  // namespace tavrel::adapters
