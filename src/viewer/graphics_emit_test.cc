/*
 * Checks the terminal bytes for kitty images, iTerm2 images and half-block text. Small outputs are
 * compared byte for byte; larger kitty output is parsed back into its fields, and its payload is
 * decoded with OpenSSL and libpng to learn the size of the image really sent. Tables of frame and
 * terminal sizes pin down the integer rounding of the fitting code. The kitty image counter is
 * shared by the whole process, so tests that go through graphics_emit compare images with each
 * other instead of expecting fixed numbers.
 */
#include "viewer/graphics_emit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace tavrel::viewer {
namespace graphics_emit_test {

RgbFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbFrame frame{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) frame.pixels.insert(frame.pixels.end(), {r, g, b});
  return frame;
}

// OpenSSL's decoder as the independent reader of the payload; EVP's block
// decoder counts padding as zero bytes, which are trimmed here.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed text gives an empty string, which png_size then reports as 0 x 0, so the size checks
  // fail.
  if (n < 0) return {};
  std::size_t pad = 0;
  // "Zg==" decodes to three bytes, and its two padding signs leave one.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Both sides stay zero when the PNG header could not be read.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

PngSize png_size(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  const PngSize size{image.width, image.height};
  // Only the header is read, and without a finishing read libpng's state has to be freed here.
  png_image_free(&image);
  return size;
}

// The fields of one parsed kitty update. The payload is the joined pieces, still in Base64, and
// deleted is the number named by the closing delete command.
struct KittyImage {
  int number = 0;
  std::uint64_t z = 0;
  std::string cols, rows;
  std::string payload;
  int deleted = 0;
};

// Reads back the commands of one kitty image and checks their framing.
KittyImage parse_kitty(const std::string& out) {
  KittyImage image;
  // Groups: image number, columns, rows, z-index, more flag, payload. The payload runs up to the
  // next escape byte, which Base64 never contains.
  const std::regex first(R"(^\x1b_Gf=100,a=T,i=(\d),q=2,c=(\d+),r=(\d+),z=(\d+),C=1,m=([01]);([^\x1b]*)\x1b\\)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, first)) << out.substr(0, 80);
  // EXPECT does not stop the function, so it returns here before std::stoi would throw on an empty
  // match.
  if (m.empty()) return image;
  image.number = std::stoi(m[1]);
  image.cols = m[2];
  image.rows = m[3];
  image.z = std::stoull(m[4]);
  image.payload = m[6];
  bool more = m[5] == "1";
  std::string rest = m.suffix();
  const std::regex next(R"(^\x1b_Gm=([01]);([^\x1b]*)\x1b\\)");
  while (more && std::regex_search(rest, m, next)) {
    image.payload += m[2];
    more = m[1] == "1";
    // The match points into rest, so its groups must be read before rest is replaced.
    rest = m.suffix();
  }
  // A flag still set means that the announced next piece did not follow.
  EXPECT_FALSE(more);
  // Anchored at both ends: the delete must come straight after the last piece and end the output.
  const std::regex del(R"(^\x1b_Ga=d,d=I,i=(\d),q=2\x1b\\$)");
  EXPECT_TRUE(std::regex_search(rest, m, del)) << rest;
  if (!m.empty()) image.deleted = std::stoi(m[1]);
  return image;
}

TEST(Base64, MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  // The last row reaches the end of the alphabet: ff fe fd splits into 63, 63, 59, 61, which is
  // "//79".
  for (const auto& [in, out] : rows) EXPECT_EQ(base64_encode(in), out) << in;
  // No line breaks, however long.
  EXPECT_EQ(base64_encode(std::string(3000, 'x')).find('\n'), std::string::npos);
}

TEST(KittyImage, PayloadGoesInPiecesOf4096Bytes) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } rows[] = {{4, {4}}, {4096, {4096}}, {4097, {4096, 1}}, {8192, {4096, 4096}}, {9000, {4096, 4096, 808}}};
  // 4097 leaves a final piece of one byte, and 8192 must end after two full pieces without an
  // empty third.
  for (const auto& row : rows) {
    std::string out;
    append_kitty_image(std::string(row.size, 'A'), CellBox{10, 5}, 0, out);
    std::string expected;
    for (std::size_t i = 0; i < row.pieces.size(); ++i) {
      const int more = i + 1 < row.pieces.size() ? 1 : 0;
      const std::string piece(row.pieces[i], 'A');
      // Only the first piece carries the placement keys; the later ones carry just the more flag.
      // Counter 0 places image 1 and so deletes image 2.
      expected += i == 0 ? "\x1b_Gf=100,a=T,i=1,q=2,c=10,r=5,z=0,C=1,m=" + std::to_string(more) + ";" + piece + "\x1b\\"
                         : "\x1b_Gm=" + std::to_string(more) + ";" + piece + "\x1b\\";
    }
    expected += "\x1b_Ga=d,d=I,i=2,q=2\x1b\\";
    EXPECT_EQ(out, expected) << row.size;
  }
}

TEST(KittyImage, NumbersAlternateAndTheZIndexKeepsLow31Bits) {
  const struct {
    std::uint64_t counter;
    const char* placed;
    const char* deleted;
  } rows[] = {
      {0, "i=1,q=2,c=1,r=1,z=0,", "i=2,q=2"},
      {1, "i=2,q=2,c=1,r=1,z=1,", "i=1,q=2"},
      {(1ull << 31) + 2, "i=1,q=2,c=1,r=1,z=2,", "i=2,q=2"},
      {(1ull << 32) - 1, "i=2,q=2,c=1,r=1,z=2147483647,", "i=1,q=2"},
  };
  // Parity picks the number and the low 31 bits the z-index: 2^31 + 2 is even and gives z=2, and
  // 2^32 - 1 is odd and gives 2147483647. The comma ending each expected text keeps z=1 from
  // matching z=10.
  for (const auto& row : rows) {
    std::string out;
    append_kitty_image("QQ==", CellBox{1, 1}, row.counter, out);
    EXPECT_NE(out.find(row.placed), std::string::npos) << row.counter << " " << out;
    EXPECT_NE(out.find(std::string("\x1b_Ga=d,d=I,") + row.deleted), std::string::npos) << row.counter;
  }

  // Through graphics_emit the process-wide counter moves on by one per image.
  const RgbFrame frame = solid(4, 4, 1, 2, 3);
  std::string one, two;
  graphics_emit(GraphicsProtocol::Kitty, frame, 80, 22, one);
  graphics_emit(GraphicsProtocol::Kitty, frame, 80, 22, two);
  const KittyImage a = parse_kitty(one);
  const KittyImage b = parse_kitty(two);
  // The two numbers are 1 and 2, so 3 minus one gives the other. The second image must delete the
  // one the first call placed.
  EXPECT_EQ(b.number, 3 - a.number);
  EXPECT_EQ(a.deleted, 3 - a.number);
  EXPECT_EQ(b.deleted, a.number);
  EXPECT_EQ(b.z, a.z + 1);
}

TEST(KittyImage, CellBoxFitsTheColumnsOrTwiceTheRows) {
  const struct {
    std::uint32_t w, h;
    std::uint16_t cols, image_rows;
    CellBox box;
  } rows[] = {
      {240, 180, 80, 22, {58, 22}},   // height-bound: t = 44, c = 240 * 44 / 180
      {240, 180, 300, 200, {240, 90}}, // never wider than the frame
      {2000, 500, 80, 22, {80, 10}},
      {1, 1, 0, 0, {1, 1}},            // at least one cell each way
      {0, 0, 80, 22, {1, 1}},
      {100, 3, 80, 22, {80, 1}},        // t = 2: one row
      {100, 5, 80, 22, {80, 2}},        // t = 4: 2 rows
      {100, 4, 80, 22, {80, 2}},        // t = 3: half a row rounds up
  };
  // For 2000 x 500 in 80 columns, t = 80 * 500 / 2000 = 20 half-cells, which makes 10 rows. With
  // zero columns and rows the limits collapse to 0 and the lower bound of 1 takes over.
  for (const auto& row : rows) {
    EXPECT_EQ(kitty_cell_box(row.w, row.h, row.cols, row.image_rows), row.box)
        << row.w << "x" << row.h << " in " << row.cols << "x" << row.image_rows;
  }
}

TEST(KittyImage, LargeFramesAreShrunkButPlacedByTheirOwnSize) {
  const RgbFrame frame = solid(2000, 500, 200, 100, 50);
  std::string out;
  // 1500 columns: from 2000 x 500 the box is 1500 x 188; a box taken from
  // the shrunk 1024 x 256 image would be 1024 x 128.
  graphics_emit(GraphicsProtocol::Kitty, frame, 1500, 500, out);
  const KittyImage image = parse_kitty(out);
  EXPECT_EQ(image.cols, "1500");
  // t = 1500 * 500 / 2000 = 375 half-cells, rounded up to 188 rows.
  EXPECT_EQ(image.rows, "188");
  const PngSize size = png_size(base64_decode(image.payload));
  EXPECT_EQ(size.width, 1024u);
  EXPECT_EQ(size.height, 256u);
}

TEST(Downscale, KeepsTheAspectWithinTheLargestSide) {
  const struct {
    std::uint32_t w, h, out_w, out_h;
  } rows[] = {{1100, 275, 1024, 256}, {275, 1100, 256, 1024}, {1024, 1024, 1024, 1024},
              {1025, 1, 1024, 1},     {1, 3000, 1, 1024},     {240, 180, 240, 180}};
  // Rows cover both limiting sides: 275 x 1100 is bound by height, so its width is 275 * 1024 /
  // 1100 = 256. For 1025 x 1 the height 1024 / 1025 rounds down to 0 and is raised to 1.
  for (const auto& row : rows) {
    const auto out = downscale_for_image(solid(row.w, row.h, 9, 9, 9));
    ASSERT_TRUE(out.has_value()) << row.w << "x" << row.h;
    EXPECT_EQ(out->width, row.out_w) << row.w << "x" << row.h;
    EXPECT_EQ(out->height, row.out_h) << row.w << "x" << row.h;
    EXPECT_EQ(out->pixels.size(), std::size_t{row.out_w} * row.out_h * 3);
  }
}

TEST(ITerm2Image, OneInlineFileSizedInCells) {
  const RgbFrame frame = solid(3, 2, 1, 2, 3);
  std::string out;
  graphics_emit(GraphicsProtocol::ITerm2, frame, 80, 22, out);
  const std::string head = "\x1b]1337;File=inline=1;width=80;height=22;preserveAspectRatio=1:";
  ASSERT_TRUE(out.starts_with(head)) << out;
  ASSERT_TRUE(out.ends_with("\x07"));
  // The 1 taken off the length is the closing BEL byte. Width and height in the header are
  // terminal cells, while the PNG keeps the frame's own 3 x 2 pixels.
  const PngSize size = png_size(base64_decode(out.substr(head.size(), out.size() - head.size() - 1)));
  EXPECT_EQ(size.width, 3u);
  EXPECT_EQ(size.height, 2u);
}

TEST(HalfBlocks, ColourSequencesOnlyWhereTheColoursChange) {
  // 3 x 2: the top row red, red, blue over an all-green bottom row.
  RgbFrame frame{3, 2, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0}};
  std::string out;
  graphics_emit(GraphicsProtocol::None, frame, 80, 22, out);
  // The second cell repeats both colours and needs no sequence. The third changes only its top
  // colour, yet the sequence always sets both.
  EXPECT_EQ(out,
            "\x1b[38;2;255;0;0;48;2;0;255;0m\u2580\u2580"
            "\x1b[38;2;0;0;255;48;2;0;255;0m\u2580\x1b[0m\x1b[K\r\n\x1b[J");

  // Every row opens with its colour, even the same one as the row above.
  out.clear();
  graphics_emit(GraphicsProtocol::None, solid(2, 4, 7, 8, 9), 80, 22, out);
  const std::string row = "\x1b[38;2;7;8;9;48;2;7;8;9m\u2580\u2580\x1b[0m\x1b[K\r\n";
  // Four pixel rows make two text rows, and the reset at the end of each is why the next must set
  // its colours again.
  EXPECT_EQ(out, row + row + "\x1b[J");

  // A single pixel is one cell: the frame is stretched to the two pixel
  // rows a cell shows.
  out.clear();
  graphics_emit(GraphicsProtocol::None, solid(1, 1, 40, 50, 60), 80, 22, out);
  EXPECT_EQ(out, "\x1b[38;2;40;50;60;48;2;40;50;60m\u2580\x1b[0m\x1b[K\r\n\x1b[J");
}

TEST(HalfBlocks, OnlyRowsNarrowerThanTheTerminalAreClearedToTheirEnd) {
  // A row that fills the width leaves the cursor on its last cell, which a
  // clear to the end of the line would erase.
  std::string out;
  // Two cells in two columns fill the row, so its end has only the colour reset; with three
  // columns below, the clear appears.
  graphics_emit(GraphicsProtocol::None, solid(2, 2, 7, 8, 9), 2, 22, out);
  EXPECT_EQ(out, "\x1b[38;2;7;8;9;48;2;7;8;9m\u2580\u2580\x1b[0m\r\n\x1b[J");
  out.clear();
  graphics_emit(GraphicsProtocol::None, solid(2, 2, 7, 8, 9), 3, 22, out);
  EXPECT_EQ(out, "\x1b[38;2;7;8;9;48;2;7;8;9m\u2580\u2580\x1b[0m\x1b[K\r\n\x1b[J");
}

TEST(HalfBlocks, FitTheColumnsAndTheImageRows) {
  const struct {
    std::uint32_t w, h;
    std::uint16_t cols, image_rows;
    std::size_t text_rows, cells;
  } rows[] = {
      {240, 180, 80, 22, 22, 58},  // height-bound: 44 pixel rows, 240 * 44 / 180 columns
      {240, 180, 40, 22, 15, 40},  // width-bound: 30 pixel rows
      {240, 181, 40, 22, 15, 40},  // 30.16 pixel rows -> 30
      {100, 3, 80, 22, 1, 80},     // 2.4 -> 2 pixel rows
      {100, 1, 80, 22, 1, 80},     // less than one pixel row -> 2
      {10, 10, 0, 0, 1, 1},
  };
  // The last row has no columns or rows to fit into, and still draws one cell. In the width-bound
  // row, 40 * 180 / 240 = 30 pixel rows make 15 text rows.
  for (const auto& row : rows) {
    std::string out;
    graphics_emit(GraphicsProtocol::None, solid(row.w, row.h, 5, 5, 5), row.cols, row.image_rows, out);
    std::size_t lines = 0, blocks = 0;
    for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 1)) ++lines;
    // Stepping by one byte lands inside the three-byte block character, but UTF-8 continuation
    // bytes cannot start a new match, so each block counts once.
    for (std::size_t at = out.find("\u2580"); at != std::string::npos; at = out.find("\u2580", at + 1)) ++blocks;
    EXPECT_EQ(lines, row.text_rows) << row.w << "x" << row.h;
    EXPECT_EQ(blocks, row.text_rows * row.cells) << row.w << "x" << row.h;
  }
}

TEST(GraphicsEmit, AFrameThatCannotBeResampledAppendsNothing) {
  for (const GraphicsProtocol protocol : {GraphicsProtocol::None, GraphicsProtocol::Kitty, GraphicsProtocol::ITerm2}) {
    std::string out = "kept";
    graphics_emit(protocol, RgbFrame{0, 0, {}}, 80, 22, out);
    // Half blocks stop at the resampling step. The image protocols skip resampling, as a side of 0
    // is within the limit, and stop when the encoder refuses the frame. The text already in out
    // must survive both.
    EXPECT_EQ(out, "kept") << static_cast<int>(protocol);
  }
}

}  // namespace graphics_emit_test
}  // namespace tavrel::viewer
