/*
 * Compares screen updates with the exact escape sequences expected on ordinary, tiny and unknown
 * terminal sizes. Each test fills a ViewerShared, renders a grey square with
 * GraphicsProtocol::None and matches parts of the resulting string. With that protocol the image
 * is text with one line break per row, so counting breaks gives its height.
 */
#include "viewer/terminal_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::viewer {
namespace terminal_screen_test {

// Spelled out again rather than shared with terminal_screen.cc, so a change of wording or styling
// there must be repeated here.
const std::string kHints = "\x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m";

// Three bytes per pixel, all 90, hence the 90;90;90 colours expected below. Starting from size_t
// keeps the product out of 32-bit arithmetic.
RgbFrame square(std::uint32_t side) { return RgbFrame{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 3, 90)}; }

// Moves on by one character after a match, so overlapping matches count too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TerminalScreen, ImageThenSourcesThenStatusOnTheLastTwoRows) {
  ViewerShared shared(false);
  shared.set_sources({"front", "wrist"});
  shared.select(1);
  HudRecord hud;
  hud.step = 3;
  shared.set_hud(hud);
  const std::string screen = terminal_screen(GraphicsProtocol::None, square(100), shared, TerminalSize{80, 30});
  ASSERT_TRUE(screen.starts_with("\x1b[H\x1b[38;2;90;90;90;48;2;90;90;90m"));
  EXPECT_EQ(count(screen, "\r\n"), 28u);  // the image takes all but two rows
  // The leading erase-to-end-of-screen sequence belongs to the image output; terminal_screen adds
  // its text rows after it.
  const std::string tail = "\x1b[J\x1b[29;1H\x1b[2K front  \x1b[1m[wrist]\x1b[0m " + kHints +
                           "\x1b[30;1H\x1b[2K\x1b[2mstep 3  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00\x1b[0m";
  EXPECT_TRUE(screen.ends_with(tail)) << screen.substr(screen.size() - 200);
}

TEST(TerminalScreen, RowsForUnknownAndTinyTerminals) {
  ViewerShared shared(false);
  const struct {
    std::optional<TerminalSize> size;
    std::size_t image_rows;
    const char* sources_row;
    const char* status_row;
  } rows[] = {
      {std::nullopt, 22, "\x1b[23;1H\x1b[2K", "\x1b[24;1H\x1b[2K\x1b[2m"},  // size unknown: 80 x 24
      {TerminalSize{80, 2}, 1, "\x1b[1;1H\x1b[2K", "\x1b[2;1H\x1b[2K\x1b[2m"},
      {TerminalSize{80, 1}, 1, "\x1b[1;1H\x1b[2K", "\x1b[1;1H\x1b[2K\x1b[2m"},
  };
  for (const auto& row : rows) {
    const std::string screen = terminal_screen(GraphicsProtocol::None, square(100), shared, row.size);
    const std::string shown = row.size ? std::to_string(row.size->rows) + " rows" : "unknown size";
    EXPECT_EQ(count(screen, "\r\n"), row.image_rows) << shown;
    // Without sources the line holds the hints alone.
    EXPECT_NE(screen.find(std::string("\x1b[J") + row.sources_row + kHints + row.status_row), std::string::npos)
        << shown;
  }
}

// Index 5 equals no position in a list of two, so both labels are drawn plain. The hints are dim,
// not bold, so the absence of the bold sequence proves that nothing is marked.
TEST(TerminalScreen, ASelectionPastTheListMarksNoSource) {
  ViewerShared shared(false);
  shared.set_sources({"a", "b"});
  shared.select(5);
  const std::string screen = terminal_screen(GraphicsProtocol::None, square(4), shared, TerminalSize{80, 24});
  EXPECT_NE(screen.find("\x1b[2K a   b  " + kHints), std::string::npos);
  EXPECT_EQ(screen.find("\x1b[1m"), std::string::npos);
}

}  // namespace terminal_screen_test
}  // namespace tavrel::viewer
