// Styled terminal output: whether a stream gets colour, and the producers of
// the styled texts every command prints.
//
// Styling is SGR: ESC "[" {parameters} "m", the text, ESC "[0m". Without
// colour the result is the same characters, glyphs included, with no escape
// sequence. Nothing here writes to a stream or keeps state; the colour
// decision reads NO_COLOR and TERM, the distribution name
// TAVREL_CLI_DISTRIBUTION, each when called.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/credential_store.h"

namespace tavrel::cli {

struct StreamStyle {
  bool color = false;
  bool is_terminal = false;
};

// No colour off a terminal (the environment is then not read), nor with a
// non-empty NO_COLOR, nor with TERM exactly "dumb"; colour otherwise.
StreamStyle stream_supports_color(bool is_terminal);

std::string paint_bold(StreamStyle style, std::string_view text);    // "1"
std::string paint_dim(StreamStyle style, std::string_view text);     // "2"
std::string paint_green(StreamStyle style, std::string_view text);   // "32"
std::string paint_yellow(StreamStyle style, std::string_view text);  // "33"
std::string paint_cyan(StreamStyle style, std::string_view text);    // "36"
std::string paint_error(StreamStyle style, std::string_view text);   // "1;31"

// "✓ {text}", only the mark painted green.
std::string paint_check(StreamStyle style, std::string_view text);

// "○ signed out" dim, "◐ incomplete" yellow, "● signed in" green.
std::string sign_in_state_label(StreamStyle style, SignInState state);

// `text` followed by blanks up to `width` visible characters: one per
// Unicode scalar value, escape sequences ESC "[" … "m" not counted (an
// unclosed one hides the rest). A text already as wide is returned as is.
std::string pad_visible(std::string_view text, std::size_t width);

// TAVREL_CLI_DISTRIBUTION trimmed of Unicode white space, or "standalone"
// when unset, not UTF-8 or blank.
std::string cli_distribution();

}  // namespace tavrel::cli
