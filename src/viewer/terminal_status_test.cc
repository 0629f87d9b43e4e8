/*
 * Checks the status line at widths around each point where a segment is dropped, and the number
 * formats at their rounding edges. full_hud() supplies a record in which every segment applies;
 * tests then narrow the width or switch fields off. Expected lines are written out in full, so a
 * change of separator or format shows up here.
 */
#include "viewer/terminal_status.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::viewer {
namespace terminal_status_test {

// Several values sit near a rounding edge: 59.9 s is cut to 0:59, 9.96 ms rounds to 10.0ms and
// 29.6 fps to 30fps.
HudRecord full_hud() {
  HudRecord hud;
  hud.episode = 1;
  hud.episodes = 3;
  hud.step = 42;
  hud.elapsed_s = 59.9;
  hud.seed = 7;
  hud.model_ms = 9.96;
  hud.env_ms = 10;
  hud.sps = 30;
  hud.chunk_pos = 2;
  hud.chunk_len = 8;
  hud.reward = 1.5;
  hud.outcome = "running";
  hud.width = 240;
  hud.height = 180;
  hud.fps = 29.6;
  return hud;
}

TEST(StatusText, DropsTheSizeThenTheChunkThenTheTimingsToFit) {
  const std::string a = "ep 1/3  step 42  0:59  seed 7";
  const std::string b = "model 10.0ms  env 10ms  30.0sps";
  const std::string c = "chunk 2/8";
  const std::string d = "R +1.50  running";
  const std::string e = "240x180  30fps";
  const std::string all = a + "  |  " + b + "  |  " + c + "  |  " + d + "  |  " + e;
  const std::string no_size = a + "  |  " + b + "  |  " + c + "  |  " + d;
  const std::string no_chunk = a + "  |  " + b + "  |  " + d;
  const std::string level0 = a + "  |  " + d;
  const struct {
    // The sizes used as widths are byte counts, which equal code points because these texts are
    // plain ASCII. One less than a line's size forces the next shorter line.
    std::size_t cols;
    // Refers to the strings above without copying them; they outlive the table.
    const std::string& expected;
  } rows[] = {
      {500, all},
      {all.size(), all},
      {all.size() - 1, no_size},
      {no_size.size() - 1, no_chunk},
      {no_chunk.size() - 1, level0},
      {level0.size(), level0},
      {10, level0},  // too wide even alone: written whole, never cut
      {0, level0},
  };
  const HudRecord hud = full_hud();
  for (const auto& row : rows) EXPECT_EQ(status_text(hud, row.cols), row.expected) << row.cols;
}

TEST(StatusText, SegmentsThatDoNotApplyAreLeftOut) {
  HudRecord bare;  // the record at open: seed -1, everything else 0
  EXPECT_EQ(status_text(bare, 500), "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00");

  HudRecord hud = full_hud();
  hud.episodes = 0;
  hud.elapsed_s = 0;
  hud.seed = -1;
  hud.chunk_len = 1;
  hud.width = 0;
  hud.outcome.clear();
  // Exactly halfway between two printed values, and held exactly in binary; the tie goes to the
  // even digit, giving -0.12.
  hud.reward = -0.125;
  EXPECT_EQ(status_text(hud, 500), "step 42  |  model 10.0ms  env 10ms  30.0sps  |  R -0.12");

  hud.seed = 0;  // seed 0 is a seed
  hud.elapsed_s = 3600;
  EXPECT_EQ(status_text(hud, 500), "step 42  1:00:00  seed 0  |  model 10.0ms  env 10ms  30.0sps  |  R -0.12");
}

TEST(StatusText, WidthCountsCodePointsNotBytes) {
  HudRecord hud;
  hud.outcome = "\u00e9\u00e9\u00e9";  // three code points, six bytes
  const std::string level1 = "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00  \u00e9\u00e9\u00e9";
  // Each accented letter takes two bytes, so the byte size is three more than the number of code
  // points.
  const std::size_t points = level1.size() - 3;
  EXPECT_EQ(status_text(hud, points), level1);
  EXPECT_EQ(status_text(hud, points - 1), "step 0  |  R +0.00  \u00e9\u00e9\u00e9");
}

// 1e30 saturates at 18446744073709551615 seconds, which is 5124095576030431 hours and 15 seconds.
// The 123.5 ms row is a tie that rounds to the even 124.
TEST(StatusFormats, ElapsedAndMilliseconds) {
  const std::pair<double, const char*> elapsed[] = {
      {0, "0:00"},      {59.9, "0:59"},       {61, "1:01"},  {3599.99, "59:59"},
      {3600, "1:00:00"}, {86399, "23:59:59"}, {-5, "0:00"},  {1e30, "5124095576030431:00:15"},
  };
  for (const auto& [s, text] : elapsed) EXPECT_EQ(format_elapsed(s), text) << s;
  const std::pair<double, const char*> millis[] = {
      {9.96, "10.0ms"}, {10, "10ms"}, {9.94, "9.9ms"}, {0, "0.0ms"}, {123.5, "124ms"}, {60, "60ms"},
  };
  for (const auto& [ms, text] : millis) EXPECT_EQ(format_millis(ms), text) << ms;
}

}  // namespace terminal_status_test
}  // namespace tavrel::viewer
