// PNG through libpng's sequential reader.
//
// Everything libpng allocates goes through the session's allocator, which
// keeps it within a budget: the buffer limit until the header is known, then
// the limit less the pixels the picture needs. libpng's row buffers are as
// wide as the file's samples before any reduction (eight bytes a pixel for
// 16-bit RGBA), and it holds two of them, so a one-row header whose pixels
// fit the limit would otherwise cost several times the limit. An allocation
// over the budget fails, and the decode with it, with the limit text.
//
// libpng reports errors by longjmp back into the frame that called setjmp.
// Jumping over a C++ object with a destructor would skip it, so the two
// functions that call setjmp hold nothing but a pointer to a trivially
// destructible session record, and every C++ object (the pixel vector, the
// result) lives in the caller, outside the jump.
#include <png.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/image_buffer_limit.h"
#include "base/internal/image_decode_formats.h"

namespace tavrel::base::internal {

namespace {

struct PngSession {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  png_structp png;
  png_infop info;
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  int passes;
  std::size_t row_bytes;
  std::uint64_t budget;  // bytes libpng may hold at once
  std::uint64_t held;
  bool over_budget;
  char message[256];
};
static_assert(std::is_trivially_destructible_v<PngSession>);

[[noreturn]] void png_session_error(png_structp png, png_const_charp msg) {
  auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

// Benign warnings (an unknown ancillary chunk, a bad gamma value) do not
// change the pixels; they are dropped rather than logged from base.
void png_session_warning(png_structp, png_const_charp) {}

// Each block carries its size in front, so the free can return it to the
// budget; the prefix keeps the block aligned as malloc's are.
constexpr std::size_t kBlockPrefix = alignof(std::max_align_t);

png_voidp png_session_malloc(png_structp png, png_alloc_size_t size) {
  auto* session = static_cast<PngSession*>(png_get_mem_ptr(png));
  // Set by the latest allocation only: libpng may go on without a block it
  // merely wished for (png_malloc_warn), and a later failure is its own.
  session->over_budget = size > session->budget || session->held > session->budget ||
                         kBlockPrefix + size > session->budget - session->held;
  if (session->over_budget) return nullptr;  // libpng fails with "Out of memory", read as the limit
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockPrefix + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  session->held += kBlockPrefix + size;
  return block + kBlockPrefix;
}

void png_session_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* session = static_cast<PngSession*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kBlockPrefix;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  session->held -= kBlockPrefix + size;
  std::free(block);
}

void png_session_read(png_structp png, png_bytep out, std::size_t count) {
  auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
  if (count > session->size - session->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, session->data + session->pos, count);
  session->pos += count;
}

// The channels the 8-bit transforms set below leave, from the header alone:
// a palette widens to RGB (RGBA with a transparency chunk), grey and colour
// keep theirs.
int png_output_channels(png_structp png, png_infop info) {
  switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    case PNG_COLOR_TYPE_PALETTE:
      return png_get_valid(png, info, PNG_INFO_tRNS) ? 4 : 3;
    default:
      return 0;
  }
}

// Reads the header and sets the 8-bit transforms, and stops there: libpng
// allocates its row buffers (a row of a 2^31-1 pixel wide header is gigabytes)
// only when the transforms are applied, which png_session_start_rows does
// once the size has passed the buffer limit. Only the session pointer lives
// in this frame (see the file comment).
bool png_session_read_header(PngSession* session) {
  png_structp png = session->png;
  png_infop info = session->info;
  if (setjmp(png_jmpbuf(png))) return false;
  // libpng's default caps a side at 1000000 pixels; the buffer limit checked
  // on this header is the one cap that applies.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(png, session, png_session_read);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  }
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (bit_depth == 16) png_set_scale_16(png);
  session->passes = png_set_interlace_handling(png);
  session->width = png_get_image_width(png, info);
  session->height = png_get_image_height(png, info);
  session->channels = png_output_channels(png, info);
  return true;
}

// Applies the transforms (this allocates the row buffers) and reads the
// layout they give.
bool png_session_start_rows(PngSession* session) {
  png_structp png = session->png;
  png_infop info = session->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_update_info(png, info);
  session->width = png_get_image_width(png, info);
  session->height = png_get_image_height(png, info);
  session->channels = png_get_channels(png, info);
  session->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Reads every row of every pass into `out` (height rows of row_bytes each),
// then the chunks after the image data, so a file cut after its last pixel
// row is refused too.
bool png_session_read_rows(PngSession* session, unsigned char* out) {
  png_structp png = session->png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < session->passes; ++pass) {
    for (png_uint_32 y = 0; y < session->height; ++y) {
      png_read_row(png, out + static_cast<std::size_t>(y) * session->row_bytes, nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

std::expected<DecodedImage, std::string> png_session_decode(PngSession& session, std::uint64_t limit) {
  const auto failure = [&session, limit] {
    if (!session.over_budget) return std::string(session.message);
    return image_buffer_limit_text(session.height, session.width, static_cast<std::uint64_t>(session.channels), limit);
  };
  if (!png_session_read_header(&session)) return std::unexpected(failure());
  if (auto over = check_image_buffer(session.height, session.width,
                                     static_cast<std::uint64_t>(session.channels), 1, limit)) {
    return std::unexpected(std::move(*over));
  }
  if (session.channels < 1) {
    return std::unexpected(std::string("unexpected PNG colour type"));
  }
  const int checked_channels = session.channels;
  // The pixels come out of the same limit as what libpng holds.
  const std::uint64_t pixel_bytes =
      static_cast<std::uint64_t>(session.height) * session.width * static_cast<std::uint64_t>(session.channels);
  session.budget = limit - pixel_bytes;
  if (!png_session_start_rows(&session)) return std::unexpected(failure());
  if (session.channels != checked_channels || session.channels > 4 ||
      session.row_bytes != static_cast<std::size_t>(session.width) * session.channels) {
    return std::unexpected(std::string("unexpected PNG sample layout after 8-bit conversion"));
  }
  DecodedImage image;
  image.height = session.height;
  image.width = session.width;
  image.channels = static_cast<std::uint32_t>(session.channels);
  image.pixels.resize(session.row_bytes * session.height);
  if (!png_session_read_rows(&session, reinterpret_cast<unsigned char*>(image.pixels.data()))) {
    return std::unexpected(failure());
  }
  return image;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_png_image(std::span<const std::byte> bytes,
                                                          std::uint64_t buffer_limit) {
  PngSession session{};
  session.data = reinterpret_cast<const unsigned char*>(bytes.data());
  session.size = bytes.size();
  session.budget = buffer_limit;
  session.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &session, png_session_error, png_session_warning,
                                         &session, png_session_malloc, png_session_free);
  if (session.png == nullptr) return std::unexpected(std::string("could not start the PNG reader"));
  session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) {
    png_destroy_read_struct(&session.png, nullptr, nullptr);
    return std::unexpected(std::string("could not start the PNG reader"));
  }
  auto result = png_session_decode(session, buffer_limit);
  png_destroy_read_struct(&session.png, &session.info, nullptr);
  return result;
}

}  // namespace tavrel::base::internal
