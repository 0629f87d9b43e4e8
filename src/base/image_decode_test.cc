/*
 * Tests decode_image on files that libpng and TurboJPEG write in memory. For PNG it covers exact
 * pixels per colour type, damaged data, and the memory held for headers that claim large pictures,
 * which is measured in a child process. For JPEG, which is lossy, it covers closeness to the
 * source and truncation. The last test covers inputs that neither reader should take. PngSpec
 * describes a file, write_png turns it into bytes, and tests append a cut-off data chunk when they
 * need a picture without its pixels.
 */
#include "base/image_decode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "base/testing/child_memory_growth.h"

namespace tavrel::base {
namespace image_decode_test {

// ---- Writing test files with the libraries themselves ----------------------

struct PngSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  bool interlaced = false;
  // Left empty, no palette chunk is written; palette files need at least one entry.
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;  // tRNS entries for a palette file
  // Samples per row, packed the way libpng expects them for bit_depth
  // (16-bit samples big-endian); unused when header_only.
  std::vector<std::vector<png_byte>> rows;
  // Stops the file after the chunks that precede the image data: no pixels and no end chunk. This
  // makes a header for a huge picture cheap to write.
  bool header_only = false;
};

// Fills in the fields each case needs. Interlacing, palette and header_only keep their defaults,
// and callers set them on the result before writing.
PngSpec png_spec(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                 std::vector<std::vector<png_byte>> rows) {
  PngSpec s;
  s.width = width;
  s.height = height;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  s.rows = std::move(rows);
  return s;
}

// The writer never jumps: a write failure in a test is a defect of the test.
[[noreturn]] void png_test_writer_error(png_structp, png_const_charp msg) {
  std::fprintf(stderr, "png test writer: %s\n", msg);
  std::abort();
}

// libpng's write callback: the pointer registered in write_png is the output vector, and each call
// adds its bytes at the end.
void png_test_writer_append(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<std::vector<std::byte>*>(png_get_io_ptr(png));
  const auto* p = reinterpret_cast<const std::byte*>(data);
  out->insert(out->end(), p, p + n);
}

// Encodes the spec into memory. The order follows libpng's rules: the header, palette and
// transparency are set before png_write_info writes them out, and the rows come after.
std::vector<std::byte> write_png(const PngSpec& spec) {
  std::vector<std::byte> out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_test_writer_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_test_writer_append, nullptr);
  // libpng's default limit on width and height is far below 2^31-1, so without this the widest
  // test header could not be written.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()),
                 nullptr);
  }
  png_write_info(png, info);
  if (!spec.header_only) {
    std::vector<png_bytep> row_pointers;
    // png_write_image takes non-const row pointers, hence the cast. The pointers refer to
    // spec.rows, which outlives the call.
    for (const auto& row : spec.rows) row_pointers.push_back(const_cast<png_bytep>(row.data()));
    // Runs all the passes of an interlaced file by itself, so the rows are given whole either way.
    png_write_image(png, row_pointers.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

// Joins the rows end to end. For 8-bit files without a palette this is just what the decoder
// should return.
std::vector<std::uint8_t> flatten(const std::vector<std::vector<png_byte>>& rows) {
  std::vector<std::uint8_t> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<std::uint8_t> as_u8(const std::vector<std::byte>& bytes) {
  std::vector<std::uint8_t> out;
  for (std::byte b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// ---- PNG --------------------------------------------------------------------

struct PngCase {
  const char* name;
  PngSpec spec;
  std::uint32_t channels;
  std::vector<std::uint8_t> pixels;
};

// One case per kind of conversion. Where samples come through unchanged the expected pixels are
// the rows themselves; the others are worked out by hand or by formula.
std::vector<PngCase> png_cases() {
  std::vector<PngCase> cases;
  {
    PngSpec s = png_spec(3, 2, PNG_COLOR_TYPE_GRAY, 8, {{0, 7, 255}, {128, 1, 64}});
    cases.push_back({"gray 8", s, 1, flatten(s.rows)});
  }
  {
    // Big-endian 16-bit samples; each scales to round(v * 255 / 65535).
    const std::vector<std::uint16_t> v = {0, 65535, 25700, 25828, 25829, 128};
    std::vector<png_byte> row;
    std::vector<std::uint8_t> want;
    for (std::uint16_t x : v) {
      row.push_back(static_cast<png_byte>(x >> 8));
      row.push_back(static_cast<png_byte>(x & 0xff));
      // Adding 32767 before dividing rounds to the nearest level. 25828 gives 100 and 25829 gives
      // 101, while keeping just the high byte would give 100 for both, so the pair tells rounding
      // from truncation.
      want.push_back(static_cast<std::uint8_t>((std::uint32_t{x} * 255 + 32767) / 65535));
    }
    PngSpec s = png_spec(6, 1, PNG_COLOR_TYPE_GRAY, 16, {row});
    cases.push_back({"gray 16 scaled with rounding", s, 1, want});
  }
  {
    // Four 2-bit samples in one byte: 0, 1, 2, 3 widen to 0, 85, 170, 255.
    PngSpec s = png_spec(4, 1, PNG_COLOR_TYPE_GRAY, 2, {{0b00011011}});
    cases.push_back({"gray 2 bit widened", s, 1, {0, 85, 170, 255}});
  }
  {
    PngSpec s = png_spec(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{10, 200, 30, 0}});
    cases.push_back({"gray with alpha", s, 2, flatten(s.rows)});
  }
  {
    PngSpec s = png_spec(2, 2, PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 250, 251, 252}});
    cases.push_back({"rgb", s, 3, flatten(s.rows)});
  }
  {
    PngSpec s = png_spec(1, 2, PNG_COLOR_TYPE_RGBA, 8, {{1, 2, 3, 4}, {255, 0, 128, 9}});
    cases.push_back({"rgba", s, 4, flatten(s.rows)});
  }
  {
    PngSpec s = png_spec(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {{2, 0, 1}});
    s.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    // The row holds indices 2, 0, 1, so the colours come out in the order third, first, second.
    cases.push_back({"palette to rgb", s, 3, {70, 80, 90, 10, 20, 30, 40, 50, 60}});
  }
  {
    // Entries past the tRNS list are opaque.
    PngSpec s = png_spec(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {{2, 0, 1}});
    s.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    s.palette_alpha = {0, 128};
    cases.push_back({"palette with transparency to rgba", s, 4,
                     {70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128}});
  }
  {
    // Adam7 spreads the pixels over seven passes; every pass must land.
    PngSpec s = png_spec(9, 9, PNG_COLOR_TYPE_RGB, 8, {});
    s.interlaced = true;
    for (int y = 0; y < 9; ++y) {
      std::vector<png_byte> row;
      // A row is 9 pixels of 3 samples. The values run from 0 to 8 * 27 + 26 = 242 without
      // wrapping, so each sample in the picture is different and a misplaced pixel cannot go
      // unnoticed.
      for (int x = 0; x < 27; ++x) row.push_back(static_cast<png_byte>(y * 27 + x));
      s.rows.push_back(row);
    }
    cases.push_back({"interlaced rgb", s, 3, flatten(s.rows)});
  }
  return cases;
}

// Writes each case and decodes it again. The size and channel count are compared as well as the
// bytes, since the same bytes could belong to another shape.
TEST(ImageDecodePng, DecodesEachColourTypeToEightBitsExactly) {
  for (const auto& c : png_cases()) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(write_png(c.spec));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->height, c.spec.height);
    EXPECT_EQ(image->width, c.spec.width);
    EXPECT_EQ(image->channels, c.channels);
    EXPECT_EQ(as_u8(image->pixels), c.pixels);
  }
}

TEST(ImageDecodePng, DamagedInputFailsWithAMessage) {
  PngSpec s = png_spec(16, 16, PNG_COLOR_TYPE_RGB, 8, {});
  std::mt19937 rng(7);
  for (int y = 0; y < 16; ++y) {
    std::vector<png_byte> row(48);
    // Random samples hardly compress, so the image data makes up most of the file and a cut at
    // half its length falls inside it.
    for (auto& b : row) b = static_cast<png_byte>(rng());
    s.rows.push_back(row);
  }
  const std::vector<std::byte> whole = write_png(s);
  // Cut inside the image data, and cut just before the end chunk.
  for (std::size_t keep : {whole.size() / 2, whole.size() - 12}) {
    SCOPED_TRACE(keep);
    // The longer cut drops only the last 12 bytes, which are the whole end chunk: length, type and
    // checksum, with no data. All the pixels are present, and the file must still be refused.
    std::vector<std::byte> cut(whole.begin(), whole.begin() + keep);
    auto image = decode_image(cut);
    ASSERT_FALSE(image.has_value());
    EXPECT_FALSE(image.error().empty());
  }
  // A flipped byte inside a chunk breaks its checksum.
  std::vector<std::byte> flipped = whole;
  // The signature takes 8 bytes and the header chunk 25, so byte 40 is the last letter of the next
  // chunk's type, which the checksum covers along with the data.
  flipped[40] ^= std::byte{0x55};
  EXPECT_FALSE(decode_image(flipped).has_value());
}

TEST(ImageDecodePng, HugeHeaderIsRefusedBeforeItsPixels) {
  // The signature, the header and the start of a first data chunk: a reader
  // that allocated before checking would ask for 10 GB (and fail under the
  // sanitizer) before noticing that the data is missing.
  PngSpec s = png_spec(100000, 100000, PNG_COLOR_TYPE_GRAY, 8, {});
  s.header_only = true;
  std::vector<std::byte> file = write_png(s);
  // A chunk length of 16, the type IDAT and the two bytes of a zlib header. The file ends with 14
  // of the promised bytes absent.
  for (unsigned char b : std::initializer_list<unsigned char>{0, 0, 0, 16, 'I', 'D', 'A', 'T', 0x78, 0x9c}) file.push_back(std::byte{b});
  auto image = decode_image(file);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "image of 100000x100000x1 exceeds the 1073741824-byte buffer limit");
}

TEST(ImageDecodePng, OneRowOfMaximalWidthIsRefusedWithoutItsRowBuffers) {
  // About 60 bytes: one row of 2^31-1 pixels. libpng's row buffers for it are
  // gigabytes, so the size must be judged on the header alone.
  struct Case {
    int color_type;
    int channels;
  };
  // Even the gray row is over the limit, at 2147483647 bytes against 1073741824; the RGBA one
  // needs four times that.
  for (const Case c : {Case{PNG_COLOR_TYPE_RGBA, 4}, Case{PNG_COLOR_TYPE_GRAY, 1}}) {
    SCOPED_TRACE(c.channels);
    PngSpec s = png_spec(PNG_UINT_31_MAX, 1, c.color_type, 8, {});
    s.header_only = true;
    std::vector<std::byte> file = write_png(s);
    for (unsigned char b : std::initializer_list<unsigned char>{0, 0, 0, 16, 'I', 'D', 'A', 'T', 0x78, 0x9c}) file.push_back(std::byte{b});
    const std::string want = "image of 1x2147483647x" + std::to_string(c.channels) +
                             " exceeds the 1073741824-byte buffer limit";
    // The message is compared inside the measured work, which reports one bool, and the file is
    // built beforehand so that it does not count as growth.
    auto run = run_in_child_measuring_memory([&] {
      auto image = decode_image(file);
      return !image.has_value() && image.error() == want;
    });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->work_ok) << "expected the refusal: " << want;
    // 64 MiB is a small part of the 2 GiB that a single gray row would take, so allocating even
    // one row fails here.
    EXPECT_LT(run->peak_growth_bytes, 64u << 20);
  }
}

// Every kind of header whose pixels fit the limit, a data chunk begun and cut
// short: decoding must not hold more than the limit, libpng's own rows (16-bit
// ones before their reduction, interlace rows, twice over) included. Before,
// one 16-bit RGBA interlaced row within the limit cost five times the limit.
TEST(ImageDecodePng, EveryHeaderWithinTheLimitStaysWithinItUntilItsDataRunsOut) {
  constexpr std::uint64_t kLimit = 16u << 20;
  constexpr std::uint64_t kMargin = 8u << 20;  // libpng's own state, the sanitizer's shadow
  struct Kind {
    int color_type;
    int bit_depth;
    bool transparent;  // a palette with a tRNS chunk comes out as RGBA
    std::uint64_t channels;
  };
  const Kind kinds[] = {
      {PNG_COLOR_TYPE_GRAY, 1, false, 1},       {PNG_COLOR_TYPE_GRAY, 2, false, 1},
      {PNG_COLOR_TYPE_GRAY, 4, false, 1},       {PNG_COLOR_TYPE_GRAY, 8, false, 1},
      {PNG_COLOR_TYPE_GRAY, 16, false, 1},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 2},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, 2}, {PNG_COLOR_TYPE_RGB, 8, false, 3},
      {PNG_COLOR_TYPE_RGB, 16, false, 3},       {PNG_COLOR_TYPE_RGBA, 8, false, 4},
      {PNG_COLOR_TYPE_RGBA, 16, false, 4},      {PNG_COLOR_TYPE_PALETTE, 1, false, 3},
      {PNG_COLOR_TYPE_PALETTE, 4, false, 3},    {PNG_COLOR_TYPE_PALETTE, 8, false, 3},
      {PNG_COLOR_TYPE_PALETTE, 8, true, 4},     {PNG_COLOR_TYPE_PALETTE, 2, true, 4},
  };
  for (const Kind& kind : kinds) {
    // The largest pixel count whose decoded bytes stay within the limit. For RGB that is 16777216
    // / 3 = 5592405 pixels, or 16777215 bytes, so a refusal can only come from the decoder's own
    // rows.
    const std::uint64_t pixels = kLimit / kind.channels;
    // One very wide row, one very tall column and a block of 1024 rows. Row buffers grow with the
    // width alone, so the first shape strains them most and the second hardly at all. The division
    // rounds down, which keeps the block within the limit.
    const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{1, pixels}, {pixels, 1}, {1024, pixels / 1024}};
    for (const auto& [height, width] : shapes) {
      for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "type " << kind.color_type << ", " << kind.bit_depth << " bits"
                                          << (kind.transparent ? ", tRNS" : "") << ", " << height << "x" << width
                                          << (interlaced ? ", interlaced" : ""));
        PngSpec s = png_spec(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), kind.color_type,
                             kind.bit_depth, {});
        s.interlaced = interlaced;
        s.header_only = true;
        // One entry is enough, as the data ends before any pixel could refer to another.
        if (kind.color_type == PNG_COLOR_TYPE_PALETTE) s.palette = {png_color{1, 2, 3}};
        if (kind.transparent) s.palette_alpha = {0};
        std::vector<std::byte> file = write_png(s);
        for (unsigned char b : std::initializer_list<unsigned char>{0, 0, 0, 16, 'I', 'D', 'A', 'T', 0x78, 0x9c}) {
          file.push_back(std::byte{b});
        }
        const std::string limit_text = "image of " + std::to_string(height) + "x" + std::to_string(width) + "x" +
                                       std::to_string(kind.channels) + " exceeds the 16777216-byte buffer limit";
        auto run = run_in_child_measuring_memory([&] {
          auto image = decode_image(file, kLimit);
          // Refused for its decoder's rows, or short of data.
          return !image.has_value() && (image.error() == limit_text || image.error() == "PNG data ends early");
        });
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_TRUE(run->work_ok);
        // Checked after both outcomes, so running out of data does not excuse having held too much
        // before.
        EXPECT_LE(run->peak_growth_bytes, kLimit + kMargin);
      }
    }
  }
}

TEST(ImageDecodePng, APictureThatFitsWithItsRowsStillDecodesUnderASmallLimit) {
  // 16-bit RGBA, 4096 pixels wide: 16 KiB of pixels, 64 KiB of libpng rows.
  std::vector<png_byte> row(4096 * 8, 0x80);
  PngSpec s = png_spec(4096, 1, PNG_COLOR_TYPE_RGBA, 16, {row});
  const std::vector<std::byte> file = write_png(s);
  // 1 MiB has room for the pixels and the rows together, about 80 KiB.
  auto image = decode_image(file, 1u << 20);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->pixels.size(), 16384u);
  // Each 16-bit sample is 0x8080, or 32896, which scales to exactly 128.
  EXPECT_EQ(image->pixels[0], std::byte{0x80});
  // 48 KiB would hold the 16 KiB of pixels three times over, but not with 64 KiB of rows beside
  // them. The message still gives the picture's size, not what the rows need.
  EXPECT_EQ(decode_image(file, 48u << 10).error(), "image of 1x4096x4 exceeds the 49152-byte buffer limit")
      << "libpng's rows do not fit beside the pixels";
}

// ---- JPEG -------------------------------------------------------------------

std::vector<std::byte> write_jpeg(const std::vector<std::uint8_t>& pixels, int width, int height,
                                  bool gray) {
  tjhandle tj = tjInitCompress();
  // With a null buffer and no flags TurboJPEG allocates the output itself, so it must be released
  // with tjFree, after the bytes have been copied out.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows without padding. Quality 100 and, for colour, 4:4:4 sampling keep the
  // loss small enough for a tight comparison.
  const int rc = tjCompress2(tj, pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB,
                             &buf, &size, gray ? TJSAMP_GRAY : TJSAMP_444, 100, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(buf),
                             reinterpret_cast<std::byte*>(buf) + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A smooth gradient: JPEG at quality 100 keeps it within a few levels.
std::vector<std::uint8_t> gradient(int width, int height, int channels) {
  // Values are cut to 8 bits. At 24 x 16 with three channels the largest is 4 * 23 + 3 * 15 + 40 *
  // 2 = 217, so the closeness test sees no jump from 255 to 0; at 64 x 64 they do wrap, but that
  // picture is only used cut short.
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < channels; ++k) out.push_back(static_cast<std::uint8_t>(4 * x + 3 * y + 40 * k));
  return out;
}

TEST(ImageDecodeJpeg, GrayAndRgbDecodeCloseToTheirSource) {
  for (bool gray : {true, false}) {
    SCOPED_TRACE(gray ? "gray" : "rgb");
    const int channels = gray ? 1 : 3;
    const auto source = gradient(24, 16, channels);
    auto image = decode_image(write_jpeg(source, 24, 16, gray));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->height, 16u);
    EXPECT_EQ(image->width, 24u);
    EXPECT_EQ(image->channels, static_cast<std::uint32_t>(channels));
    // The sizes must agree before the loop indexes both buffers.
    ASSERT_EQ(image->pixels.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Three levels allow for the rounding in JPEG's transform and colour conversion, which exact
      // equality would not.
      ASSERT_LE(std::abs(static_cast<int>(image->pixels[i]) - int{source[i]}), 3) << "sample " << i;
    }
  }
}

TEST(ImageDecodeJpeg, TruncatedStreamFailsRatherThanFillingIn) {
  const auto whole = write_jpeg(gradient(64, 64, 3), 64, 64, false);
  // The JPEG library treats an early end of data as a warning and fills in the rest, so the
  // decoder has to turn that into a failure itself.
  std::vector<std::byte> cut(whole.begin(), whole.begin() + whole.size() / 2);
  auto image = decode_image(cut);
  ASSERT_FALSE(image.has_value());
  EXPECT_FALSE(image.error().empty());
}

// ---- Format detection -------------------------------------------------------

TEST(ImageDecode, OtherBytesNameTheSupportedFormats) {
  std::mt19937 rng(11);
  std::vector<std::byte> noise(200);
  for (auto& b : noise) b = std::byte(rng() & 0xff);
  noise[0] = std::byte{0x00};  // neither signature
  // Empty input, noise, the first three bytes of the PNG signature and the start of another
  // format. The short PNG prefix must be refused for its length, without reading on to byte eight.
  const std::vector<std::vector<std::byte>> inputs = {
      {}, noise, {std::byte{0x89}, std::byte{'P'}, std::byte{'N'}}, {std::byte{'G'}, std::byte{'I'}, std::byte{'F'}}};
  for (const auto& in : inputs) {
    auto image = decode_image(in);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "unsupported image format; expected PNG or JPEG");
  }
  // The signatures alone are not pictures: the format's own reader refuses.
  for (std::vector<std::uint8_t> sig : {std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
                                        std::vector<std::uint8_t>{0xff, 0xd8, 0xff}}) {
    std::vector<std::byte> in;
    for (auto b : sig) in.push_back(std::byte{b});
    auto image = decode_image(in);
    ASSERT_FALSE(image.has_value());
    // Any other message shows that the signature was recognised and the refusal came from the PNG
    // or JPEG reader.
    EXPECT_NE(image.error(), "unsupported image format; expected PNG or JPEG");
  }
}

}  // namespace image_decode_test
}  // namespace tavrel::base
