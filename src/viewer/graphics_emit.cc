#include "viewer/graphics_emit.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adapters/image_resample.h"
#include "base/shared_bytes.h"
#include "spaces/tensor.h"
#include "viewer/encode_frame_image.h"

namespace tavrel::viewer {

namespace {

constexpr std::uint64_t kLargestImageSide = 1024;
constexpr std::size_t kKittyPiece = 4096;

std::atomic<std::uint64_t> kitty_image_counter{0};

// `frame` resampled to width × height with the triangle filter; the same
// size is the frame itself.
std::optional<RgbFrame> resample_frame(const RgbFrame& frame, std::uint64_t width, std::uint64_t height) {
  if (frame.width == 0 || frame.height == 0) return std::nullopt;
  if (width == frame.width && height == frame.height) return frame;
  // A view of the frame's own pixels, without an owner: the tensor lives
  // only inside this call, while `frame` does.
  base::SharedBytes view(nullptr, reinterpret_cast<const std::byte*>(frame.pixels.data()), frame.pixels.size());
  auto tensor = spaces::tensor_from_shared(std::move(view),
                                           {static_cast<std::int64_t>(frame.height),
                                            static_cast<std::int64_t>(frame.width), 3},
                                           spaces::DType::Uint8);
  if (!tensor) return std::nullopt;
  auto resized = adapters::resize_bilinear_aa(*tensor, height, width);
  if (!resized) return std::nullopt;
  const std::span<const std::byte> bytes = resized->storage().bytes().subspan(resized->byte_offset());
  RgbFrame out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.pixels.assign(first, first + width * height * 3);
  return out;
}

std::optional<std::string> png_base64(const RgbFrame& frame) {
  std::optional<std::vector<std::uint8_t>> png;
  if (std::max<std::uint64_t>(frame.width, frame.height) <= kLargestImageSide) {
    png = encode_frame_image(frame, /*as_png=*/true, 0);  // no copy of a frame that fits
  } else if (std::optional<RgbFrame> fitted = downscale_for_image(frame)) {
    png = encode_frame_image(*fitted, /*as_png=*/true, 0);
  }
  if (!png) return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

void append_color(std::string& out, const std::uint8_t* top, const std::uint8_t* bottom) {
  fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{};48;2;{};{};{}m", top[0], top[1], top[2], bottom[0],
                 bottom[1], bottom[2]);
}

}  // namespace

std::optional<RgbFrame> downscale_for_image(const RgbFrame& frame) {
  if (std::max<std::uint64_t>(frame.width, frame.height) <= kLargestImageSide) return frame;
  const std::uint64_t w = std::max<std::uint32_t>(frame.width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(frame.height, 1);
  std::uint64_t out_w = std::min(w, kLargestImageSide);
  std::uint64_t out_h = h * out_w / w;
  if (out_h > kLargestImageSide) {
    out_h = kLargestImageSide;
    out_w = std::max<std::uint64_t>(w * kLargestImageSide / h, 1);
  } else {
    out_h = std::max<std::uint64_t>(out_h, 1);
  }
  return resample_frame(frame, out_w, out_h);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length: large payloads go in slices whose
  // length is a multiple of 3, so no padding lands in the middle.
  constexpr std::size_t kSlice = 3 * (1 << 24);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

CellBox kitty_cell_box(std::uint32_t width, std::uint32_t height, std::uint16_t cols, std::uint16_t image_rows) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t tall = 2 * std::uint64_t{image_rows};
  std::uint64_t c = std::min<std::uint64_t>(std::max<std::uint16_t>(cols, 1), w);
  std::uint64_t t = c * h / w;
  if (t > tall) {
    t = tall;
    c = std::max<std::uint64_t>(w * t / h, 1);
  } else {
    t = std::max<std::uint64_t>(t, 1);
  }
  return {c, std::max<std::uint64_t>((t + 1) / 2, 1)};
}

void append_kitty_image(std::string_view base64, CellBox box, std::uint64_t counter, std::string& out) {
  const int number = counter % 2 == 0 ? 1 : 2;
  const std::uint64_t z = counter & 0x7fff'ffffu;
  // One allocation for the whole update: a payload of a few hundred
  // kilobytes grown piece by piece costs more in page faults than its
  // encoding.
  out.reserve(out.size() + base64.size() + (base64.size() / kKittyPiece + 1) * 16 + 128);
  std::size_t at = 0;
  bool first = true;
  do {
    const std::string_view piece = base64.substr(at, kKittyPiece);
    at += piece.size();
    const int more = at < base64.size() ? 1 : 0;
    if (std::exchange(first, false)) {
      fmt::format_to(std::back_inserter(out), "\x1b_Gf=100,a=T,i={},q=2,c={},r={},z={},C=1,m={};{}\x1b\\", number,
                     box.cols, box.rows, z, more, piece);
    } else {
      fmt::format_to(std::back_inserter(out), "\x1b_Gm={};{}\x1b\\", more, piece);
    }
  } while (at < base64.size());
  // The new image is already above the old one, so removing the old one
  // now never shows an empty area.
  fmt::format_to(std::back_inserter(out), "\x1b_Ga=d,d=I,i={},q=2\x1b\\", 3 - number);
}

void append_half_blocks(const RgbFrame& frame, std::uint16_t cols, std::uint16_t image_rows, std::string& out) {
  const std::uint64_t w = std::max<std::uint32_t>(frame.width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(frame.height, 1);
  const std::uint64_t tall = 2 * std::uint64_t{image_rows};
  std::uint64_t tw = std::min<std::uint64_t>(std::max<std::uint16_t>(cols, 1), w);
  std::uint64_t th = tw * h / w;
  if (th > tall) {
    th = tall;
    tw = std::max<std::uint64_t>(w * tall / h, 1);
  } else {
    th = std::max<std::uint64_t>(th, 1);
  }
  const std::uint64_t pixel_rows = std::max<std::uint64_t>(th / 2 * 2, 2);
  const std::optional<RgbFrame> fitted = resample_frame(frame, tw, pixel_rows);
  if (!fitted) return;
  const std::uint8_t* px = fitted->pixels.data();
  const std::uint64_t stride = tw * 3;
  // At most one colour sequence (up to 38 bytes) and one 3-byte cell per
  // column, and the row ends.
  out.reserve(out.size() + pixel_rows / 2 * (tw * 41 + 11) + 8);
  // What a wider frame drew right of this one is cleared, in the default
  // colours. Not after a row that fills the width: there the cursor still
  // stands on the last cell, which the clear would take.
  const std::string_view row_end = tw < std::max<std::uint16_t>(cols, 1) ? "\x1b[0m\x1b[K\r\n" : "\x1b[0m\r\n";
  for (std::uint64_t y = 0; y < pixel_rows; y += 2) {
    const std::uint8_t* top_row = px + y * stride;
    const std::uint8_t* bottom_row = top_row + stride;
    for (std::uint64_t x = 0; x < tw; ++x) {
      const std::uint8_t* top = top_row + x * 3;
      const std::uint8_t* bottom = bottom_row + x * 3;
      if (x == 0 || !std::equal(top, top + 3, top - 3) || !std::equal(bottom, bottom + 3, bottom - 3)) {
        append_color(out, top, bottom);
      }
      out += "\u2580";
    }
    out += row_end;
  }
  out += "\x1b[J";
}

void graphics_emit(GraphicsProtocol protocol, const RgbFrame& frame, std::uint16_t cols, std::uint16_t image_rows,
                   std::string& out) {
  if (protocol == GraphicsProtocol::None) {
    append_half_blocks(frame, cols, image_rows, out);
    return;
  }
  const std::optional<std::string> base64 = png_base64(frame);
  if (!base64) return;
  if (protocol == GraphicsProtocol::ITerm2) {
    out.reserve(out.size() + base64->size() + 96);
    fmt::format_to(std::back_inserter(out), "\x1b]1337;File=inline=1;width={};height={};preserveAspectRatio=1:{}\x07",
                   cols, image_rows, *base64);
    return;
  }
  const CellBox box = kitty_cell_box(frame.width, frame.height, cols, image_rows);
  append_kitty_image(*base64, box, kitty_image_counter.fetch_add(1), out);
}

}  // namespace tavrel::viewer
