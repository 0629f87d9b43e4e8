// The one size cap on image buffers built from outside input.
//
// Camera bytes come from a remote environment and target sizes from a model
// document (up to 16777216 per side), so every image buffer the system
// allocates on their behalf (a decoded picture, a blank frame, a pad canvas,
// a resize's samples) is bounded before anything is allocated. The products
// are overflow-checked: a size whose product does not fit 64 bits is over the
// limit as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::base {

// 1 GiB.
inline constexpr std::uint64_t kImageBufferLimit = 1073741824;

// Nothing when rows x cols x channels elements of `element_bytes` bytes each
// fit within `limit` (kImageBufferLimit but in tests); otherwise the text
// "image of {rows}x{cols}x{channels} exceeds the {limit}-byte buffer limit".
std::optional<std::string> check_image_buffer(std::uint64_t rows, std::uint64_t cols,
                                              std::uint64_t channels,
                                              std::uint64_t element_bytes = 1,
                                              std::uint64_t limit = kImageBufferLimit);

// The text check_image_buffer returns, for a size refused on other grounds
// (one that does not even fit the count a resize takes, or whose decoder
// would need more than the limit beside it).
std::string image_buffer_limit_text(std::uint64_t rows, std::uint64_t cols, std::uint64_t channels,
                                    std::uint64_t limit = kImageBufferLimit);

}  // namespace tavrel::base
