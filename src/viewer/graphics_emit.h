// graphics_emit: the bytes that draw one frame in the terminal, as a kitty
// or iTerm2 inline image or as coloured half-block text.
//
// Images go out as PNG in standard Base64; a frame whose larger side
// exceeds 1024 pixels is first shrunk with the adapters' triangle filter, so
// a huge camera image costs a bounded encode. Kitty images alternate
// between the numbers 1 and 2 and the old one is deleted only after the new
// one is placed above it, so the picture never blinks. Half-block cells
// carry two pixels each (top as foreground, bottom as background of "▀"),
// and a colour sequence is written only where a row's colours change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "viewer/graphics_protocol.h"
#include "viewer/rgb_frame.h"

namespace tavrel::viewer {

// The frame shrunk to fit 1024 pixels on its larger side, aspect kept; a
// frame that fits comes back as it is. Nothing when resampling fails.
std::optional<RgbFrame> downscale_for_image(const RgbFrame& frame);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// The cell box of a kitty image: columns and rows, from the frame's size as
// received (a cell counts as twice as high as wide).
struct CellBox {
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const CellBox&, const CellBox&) = default;
};
CellBox kitty_cell_box(std::uint32_t width, std::uint32_t height, std::uint16_t cols, std::uint16_t image_rows);

// The kitty commands for one image: the Base64 payload in pieces of 4096
// bytes, placed as image 1 when `counter` (the image counter before this
// image) is even and 2 when odd, at z-index `counter` mod 2^31, then the
// delete of the other number.
void append_kitty_image(std::string_view base64, CellBox box, std::uint64_t counter, std::string& out);

// The half-block rows of `frame` fitted to `cols` × `image_rows` cells, each
// row narrower than `cols` cleared to its end, then a clear to the end of
// the screen: nothing of an earlier, larger frame stays. Nothing when
// resampling fails.
void append_half_blocks(const RgbFrame& frame, std::uint16_t cols, std::uint16_t image_rows, std::string& out);

// Appends what draws `frame` with `protocol` into `cols` × `image_rows`
// cells. A kitty image takes the next number of the process-wide image
// counter (shared by every viewer, incremented atomically). A frame that
// cannot be resampled or encoded appends nothing.
void graphics_emit(GraphicsProtocol protocol, const RgbFrame& frame, std::uint16_t cols, std::uint16_t image_rows,
                   std::string& out);

}  // namespace tavrel::viewer
