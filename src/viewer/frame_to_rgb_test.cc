/*
 * Runs a table of tiny frames through frame_to_rgb, covering each channel layout, surplus and
 * missing bytes, overflow and an empty frame.
 */
#include "viewer/frame_to_rgb.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavrel::viewer {
namespace frame_to_rgb_test {

using Bytes = std::vector<std::uint8_t>;

// An absent rgb means the conversion must be refused, while an empty one means it must succeed
// with no pixels, as for the 0 x 5 frame.
struct Case {
  std::string name;
  Bytes bytes;
  std::uint32_t width, height, channels;
  std::optional<Bytes> rgb;  // nothing: no frame
};

TEST(FrameToRgb, ConvertsByChannelCount) {
  const std::vector<Case> cases = {
      {"grey spreads to all three", {0, 7, 255, 128}, 2, 2, 1, Bytes{0, 0, 0, 7, 7, 7, 255, 255, 255, 128, 128, 128}},
      {"rgb copied", {1, 2, 3, 4, 5, 6}, 2, 1, 3, Bytes{1, 2, 3, 4, 5, 6}},
      {"alpha dropped", {1, 2, 3, 99, 4, 5, 6, 98}, 1, 2, 4, Bytes{1, 2, 3, 4, 5, 6}},
      {"five channels keep the first three", {1, 2, 3, 9, 9, 4, 5, 6, 8, 8}, 2, 1, 5, Bytes{1, 2, 3, 4, 5, 6}},
      {"extra bytes ignored", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 3, Bytes{1, 2, 3, 4, 5, 6}},
      {"extra grey bytes ignored", {10, 20, 30}, 2, 1, 1, Bytes{10, 10, 10, 20, 20, 20}},
      {"two channels give nothing", {1, 2, 3, 4}, 2, 1, 2, std::nullopt},
      {"zero channels give nothing", {1, 2, 3}, 1, 1, 0, std::nullopt},
      {"one byte short", {1, 2, 3, 4, 5}, 2, 1, 3, std::nullopt},
      {"short four-channel", {1, 2, 3, 4, 5, 6, 7}, 2, 1, 4, std::nullopt},
      {"size overflows", {1, 2, 3}, std::numeric_limits<std::uint32_t>::max(),
       std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), std::nullopt},
      {"empty frame", {}, 0, 5, 3, Bytes{}},
  };
  // Lengths sit right at the limit: 2 x 1 with four channels needs 8 bytes and gets 7, and with
  // three channels needs 6 and gets 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RgbFrame> frame = frame_to_rgb(c.bytes, c.width, c.height, c.channels);
    ASSERT_EQ(frame.has_value(), c.rgb.has_value());
    // Past the assertion both sides agree, so a refused case stops here, before c.rgb is
    // dereferenced.
    if (!frame) continue;
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->pixels, *c.rgb);
  }
}

}  // namespace frame_to_rgb_test
}  // namespace tavrel::viewer
