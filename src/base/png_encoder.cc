#include "base/png_encoder.h"

#include <png.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace tavrel::base {

namespace {

// libpng reports errors by calling back and expecting the callback never to
// return: the callback keeps the text and jumps back to the setjmp point in
// png_encode_rows. Everything that function touches is plain data owned by
// its caller, so the jump skips no destructor.
struct PngErrorText {
  char text[200] = {};
};

struct PngSink {
  std::vector<std::uint8_t>* out = nullptr;
};

[[noreturn]] void png_error_to_text(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
  if (error != nullptr && message != nullptr) {
    std::strncpy(error->text, message, sizeof(error->text) - 1);
  }
  png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  // Raised only once the try block is left: the jump must not cross it.
  if (!stored) png_error(png, "out of memory");
}

void png_sink_flush(png_structp) {}

// Returns false with `error` filled when libpng fails.
bool png_encode_rows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, PngColor color,
                     PngSink* sink, PngErrorText* error) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error, png_error_to_text, png_warning_ignored);
  if (png == nullptr) {
    std::strncpy(error->text, "libpng could not create its write state", sizeof(error->text) - 1);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::strncpy(error->text, "libpng could not create its info state", sizeof(error->text) - 1);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  const int color_type = color == PngColor::Grey  ? PNG_COLOR_TYPE_GRAY
                         : color == PngColor::Rgba ? PNG_COLOR_TYPE_RGB_ALPHA
                                                   : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(color);
  for (std::uint32_t y = 0; y < height; ++y) {
    // libpng's row argument is not const but it only reads the row.
    png_write_row(png, const_cast<png_bytep>(pixels + row_bytes * y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  return encode_png8(rgb, width, height, PngColor::Rgb);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png8(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, PngColor color) {
  if (width == 0 || height == 0) return std::unexpected(std::string("PNG image has a zero side"));
  // Both sides fit 32 bits, so the product with four channels fits 64.
  const std::uint64_t needed = static_cast<std::uint64_t>(width) * height * static_cast<std::uint64_t>(color);
  if (pixels.size() < needed) return std::unexpected(std::string("PNG image has fewer bytes than its size needs"));
  try {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(needed / 4) + 1024);
    PngSink sink{&out};
    PngErrorText error;
    if (!png_encode_rows(pixels.data(), width, height, color, &sink, &error)) {
      return std::unexpected(std::string("PNG encoding failed: ") + error.text);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("PNG encoding failed: out of memory"));
  }
}

}  // namespace tavrel::base
