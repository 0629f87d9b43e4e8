/*
 * Pins the colour decision, the exact bytes of the painted texts, the padding and the distribution
 * name. The tests that depend on the environment set the variables through a ScopedEnv made anew
 * for each case; the others pass a fixed style and read no environment. Expected texts are mostly
 * spelled out in full, so a changed glyph, parameter or reset shows up as a difference.
 */
#include "cli/stream_style.h"

#include <gtest/gtest.h>

#include "cli/testing/scoped_env.h"

namespace tavrel::cli {
namespace stream_style_test {

using testing::ScopedEnv;

// The painters look at color alone, so these two constants cover both of their paths.
constexpr StreamStyle kColor{true, true};
constexpr StreamStyle kPlain{false, false};

TEST(StreamStyleTest, ColourDecisionMatrix) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool color;
  };
  const Case cases[] = {
      {true, std::nullopt, std::nullopt, true},
      {true, "", "xterm-256color", true},   // empty NO_COLOR counts as unset
      {true, "0", "xterm", false},          // any other value turns colour off
      {true, "false", std::nullopt, false},
      {true, std::nullopt, "dumb", false},
      {true, std::nullopt, "DUMB", true},   // case-sensitive
      {true, std::nullopt, "dumb ", true},  // not trimmed
      {false, std::nullopt, std::nullopt, false},
      {false, "", "xterm", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // Both variables are set or cleared in each case, so the environment the tests were started in
    // cannot decide the result.
    env.set("NO_COLOR", c.no_color);
    env.set("TERM", c.term);
    const StreamStyle style = stream_supports_color(c.terminal);
    EXPECT_EQ(style.color, c.color) << c.terminal << " " << c.no_color.value_or("<unset>") << " "
                                    << c.term.value_or("<unset>");
    // is_terminal must repeat the argument even where NO_COLOR or TERM turned colour off.
    EXPECT_EQ(style.is_terminal, c.terminal);
  }
}

TEST(StreamStyleTest, PaintersWrapInSgrAndResetOrCopy) {
  struct Case {
    // The painters share one signature, so plain function pointers let a single loop check them
    // all.
    std::string (*paint)(StreamStyle, std::string_view);
    const char* params;
  };
  const Case cases[] = {{paint_bold, "1"},    {paint_dim, "2"},  {paint_green, "32"},
                        {paint_yellow, "33"}, {paint_cyan, "36"}, {paint_error, "1;31"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.paint(kColor, "a ●"), std::string("\x1b[") + c.params + "ma ●\x1b[0m");
    // Empty text still gets both sequences when colour is on; there is no shortcut for it.
    EXPECT_EQ(c.paint(kColor, ""), std::string("\x1b[") + c.params + "m\x1b[0m");
    EXPECT_EQ(c.paint(kPlain, "a ●"), "a ●");
  }
}

TEST(StreamStyleTest, CheckMarkAndStateLabels) {
  EXPECT_EQ(paint_check(kPlain, "Done"), "✓ Done");
  // The reset stands before the blank, so "Done" keeps the terminal's own colour.
  EXPECT_EQ(paint_check(kColor, "Done"), "\x1b[32m✓\x1b[0m Done");
  EXPECT_EQ(sign_in_state_label(kPlain, SignInState::SignedOut), "○ signed out");
  EXPECT_EQ(sign_in_state_label(kPlain, SignInState::Incomplete), "◐ incomplete");
  EXPECT_EQ(sign_in_state_label(kPlain, SignInState::SignedIn), "● signed in");
  EXPECT_EQ(sign_in_state_label(kColor, SignInState::SignedOut), "\x1b[2m○ signed out\x1b[0m");
  EXPECT_EQ(sign_in_state_label(kColor, SignInState::Incomplete), "\x1b[33m◐ incomplete\x1b[0m");
  EXPECT_EQ(sign_in_state_label(kColor, SignInState::SignedIn), "\x1b[32m● signed in\x1b[0m");
}

TEST(StreamStyleTest, PadVisibleCountsScalarsOutsideEscapes) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // The label has 11 visible characters: the glyph, a blank, "signed", a blank and "in". Width 12
  // therefore adds one blank, painted or not, as the first two cases show.
  const std::string green_label = sign_in_state_label(kColor, SignInState::SignedIn);
  const Case cases[] = {
      {green_label, 12, green_label + " "},
      {"● signed in", 12, "● signed in "},
      {"●漢", 4, "●漢  "},                 // a glyph and a CJK ideograph count one each
      {"abc", 3, "abc"},                   // width equal to the count
      {"abcd", 2, "abcd"},                 // never cut
      {"", 2, "  "},
      {"\x1bx", 3, "\x1bx "},              // ESC not followed by "[" is visible
      {"\x1b", 2, "\x1b "},                // ESC at the very end too
      {"\x1b\x1b[1mab\x1b[0m", 4, "\x1b\x1b[1mab\x1b[0m "},  // the next ESC starts a sequence
      {"ab\x1b[1;31 unclosed", 4, "ab\x1b[1;31 unclosed  "},  // the rest is hidden
  };
  // In the case with two ESC in a row the first counts as one and "ab" as two, so width 4 adds a
  // single blank.
  for (const Case& c : cases) EXPECT_EQ(pad_visible(c.text, c.width), c.expected) << c.text;
}

TEST(StreamStyleTest, DistributionIsTrimmedOrStandalone) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Covers unset, empty, blank with an ideographic space, padded, not UTF-8, and a name whose
  // inner blank must survive the trimming.
  const Case cases[] = {
      {std::nullopt, "standalone"}, {"", "standalone"},      {" \t\u3000", "standalone"},
      {" conda ", "conda"},         {"\xff\xfe", "standalone"}, {"pip wheel", "pip wheel"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("TAVREL_CLI_DISTRIBUTION", c.value);
    EXPECT_EQ(cli_distribution(), c.expected);
  }
}

}  // namespace stream_style_test
}  // namespace tavrel::cli
