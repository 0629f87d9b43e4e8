#include "viewer/record/rgb_to_yuv420.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::viewer {
namespace rgb_to_yuv420_test {

using Bytes = std::vector<std::uint8_t>;
struct Rgb {
  std::uint8_t r, g, b;
};

Bytes solid(std::uint32_t width, std::uint32_t height, Rgb c) {
  Bytes out;
  for (std::uint32_t i = 0; i < width * height; ++i) out.insert(out.end(), {c.r, c.g, c.b});
  return out;
}

struct SolidCase {
  std::string name;
  Rgb colour;
  std::uint8_t y, cb, cr;
};

TEST(RgbToYuv420, SolidColoursGiveTheirStudioRangeValues) {
  // Chroma of green and blue comes from negative sums, which must floor
  // (a truncating shift would give 55 and 111).
  const std::vector<SolidCase> cases = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, 82, 90, 240},
      {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {0, 0, 255}, 41, 240, 110},
  };
  for (const SolidCase& c : cases) {
    SCOPED_TRACE(c.name);
    Yuv420Planes planes = make_yuv420_planes(4, 2);
    rgb_to_yuv420(solid(4, 2, c.colour), 4, 2, planes);
    EXPECT_EQ(planes.y, Bytes(8, c.y));
    EXPECT_EQ(planes.u, Bytes(2, c.cb));
    EXPECT_EQ(planes.v, Bytes(2, c.cr));
  }
}

TEST(RgbToYuv420, ChromaComesFromFlooredBlockMeans) {
  // 5 × 3: two full blocks in the first block row; the last column and the
  // last row are white and must not reach any plane.
  const std::uint32_t width = 5, height = 3;
  Bytes rgb = solid(width, height, {255, 255, 255});
  auto put = [&](std::uint32_t x, std::uint32_t y, Rgb c) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    rgb[at] = c.r;
    rgb[at + 1] = c.g;
    rgb[at + 2] = c.b;
  };
  // Block (0, 0): means R 255/4 = 63, G 0, B 1/4 = 0.
  put(0, 0, {255, 0, 0});
  put(1, 0, {0, 0, 0});
  put(0, 1, {0, 0, 0});
  put(1, 1, {0, 0, 1});
  // Block (1, 0): sums 46, 806, 127 give means 11, 201, 31 (not 11.5, 201.5, 31.75).
  put(2, 0, {10, 200, 30});
  put(3, 0, {11, 201, 31});
  put(2, 1, {12, 202, 32});
  put(3, 1, {13, 203, 34});
  Yuv420Planes planes = make_yuv420_planes(width, height);
  ASSERT_EQ(planes.luma_width, 4u);
  ASSERT_EQ(planes.luma_height, 2u);
  ASSERT_EQ(planes.chroma_width, 2u);
  ASSERT_EQ(planes.chroma_height, 1u);
  rgb_to_yuv420(rgb, width, height, planes);
  EXPECT_EQ(planes.y, (Bytes{82, 16, 122, 123, 16, 16, 124, 125}));
  EXPECT_EQ(planes.u, (Bytes{119, 82}));
  EXPECT_EQ(planes.v, (Bytes{156, 57}));
}

}  // namespace rgb_to_yuv420_test
}  // namespace tavrel::viewer
