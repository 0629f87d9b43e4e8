/*
 * Runs a table of made-up environments through the detection rules, with a map in place of the
 * process environment so that no real variable affects the result. When a row fails, its variables
 * are printed along with its reason, if it has one.
 */
#include "viewer/graphics_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavrel::viewer {
namespace graphics_protocol_test {

using Env = std::map<std::string, std::string>;

GraphicsProtocol detect(const Env& env) {
  return detect_graphics_protocol([&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    // A missing key must become nullopt and not an empty string: the rows that set TMUX or
    // KITTY_WINDOW_ID to "" depend on the two being told apart.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(DetectGraphicsProtocol, FirstMatchingRuleWins) {
  using P = GraphicsProtocol;
  // In the last row TERM contains "kitty" but also a stray byte. Matched raw it would give Kitty;
  // read as empty, it leaves the choice to TERM_PROGRAM.
  const struct {
    Env env;
    P expected;
    const char* why;
  } rows[] = {
      {{}, P::None, "nothing set"},
      {{{"TERM", "xterm-kitty"}}, P::Kitty, "kitty in TERM"},
      {{{"TERM", "xterm-ghostty"}}, P::Kitty, "ghostty in TERM"},
      {{{"TERM", "XTERM-KITTY"}}, P::None, "the match is case-sensitive"},
      {{{"TERM_PROGRAM", "ghostty"}}, P::Kitty, "ghostty as the program"},
      {{{"KITTY_WINDOW_ID", ""}}, P::Kitty, "set, even empty"},
      {{{"TERM_PROGRAM", "mintty"}}, P::ITerm2, ""},
      {{{"TERM_PROGRAM", "WezTerm"}}, P::ITerm2, ""},
      {{{"TERM_PROGRAM", "iTerm.app"}}, P::ITerm2, ""},
      {{{"TERM_PROGRAM", "wezterm"}}, P::None, "program names compare exactly"},
      {{{"TERM", "xterm-kitty"}, {"TMUX", ""}}, P::None, "inside tmux, even with an empty TMUX"},
      {{{"TERM", "xterm-kitty"}, {"STY", "1.pts"}}, P::None, "inside GNU screen"},
      {{{"TERM", "screen-256color"}, {"KITTY_WINDOW_ID", "1"}}, P::None, "TERM of a multiplexer"},
      {{{"TERM", "tmux-256color"}, {"TERM_PROGRAM", "iTerm.app"}}, P::None, ""},
      {{{"TERM", "xterm-kitty"}, {"TERM_PROGRAM", "iTerm.app"}}, P::Kitty, "kitty is tried before iTerm2"},
      {{{"TERM", "kitty\xff"}, {"TERM_PROGRAM", "WezTerm"}}, P::ITerm2, "TERM not UTF-8 reads as empty"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& [name, value] : row.env) shown += name + "=" + value + " ";
    EXPECT_EQ(detect(row.env), row.expected) << shown << row.why;
  }
}

}  // namespace graphics_protocol_test
}  // namespace tavrel::viewer
