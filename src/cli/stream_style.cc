/*
 * Decides whether a stream gets colour and builds the styled texts from that decision. A
 * StreamStyle is made once from the environment and then passed by value to the painters, which
 * all go through sgr, the one place that writes escape sequences. pad_visible is the counterpart
 * for columns: it measures painted text without those sequences, so padding comes after painting.
 */
#include "cli/stream_style.h"

#include <cstdlib>

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::cli {

namespace {

std::string sgr(StreamStyle style, std::string_view parameters, std::string_view text) {
  if (!style.color) return std::string(text);
  std::string out;
  // The 7 bytes are ESC and "[" (2), "m" (1) and the reset ESC "[0m" (4).
  out.reserve(text.size() + parameters.size() + 7);
  out += "\x1b[";
  out += parameters;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace

StreamStyle stream_supports_color(bool is_terminal) {
  if (!is_terminal) return StreamStyle{false, false};
  const char* no_color = std::getenv("NO_COLOR");
  // Here and for "dumb" is_terminal stays true, so a caller can still tell an uncoloured terminal
  // from a pipe or a file.
  if (no_color != nullptr && no_color[0] != '\0') return StreamStyle{false, true};
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return StreamStyle{false, true};
  return StreamStyle{true, true};
}

std::string paint_bold(StreamStyle style, std::string_view text) { return sgr(style, "1", text); }
std::string paint_dim(StreamStyle style, std::string_view text) { return sgr(style, "2", text); }
std::string paint_green(StreamStyle style, std::string_view text) { return sgr(style, "32", text); }
std::string paint_yellow(StreamStyle style, std::string_view text) { return sgr(style, "33", text); }
std::string paint_cyan(StreamStyle style, std::string_view text) { return sgr(style, "36", text); }
std::string paint_error(StreamStyle style, std::string_view text) { return sgr(style, "1;31", text); }

std::string paint_check(StreamStyle style, std::string_view text) {
  std::string out = paint_green(style, "\u2713");
  out += ' ';
  out += text;
  return out;
}

std::string sign_in_state_label(StreamStyle style, SignInState state) {
  switch (state) {
    case SignInState::SignedOut:
      return paint_dim(style, "\u25cb signed out");
    case SignInState::Incomplete:
      return paint_yellow(style, "\u25d0 incomplete");
    case SignInState::SignedIn:
      return paint_green(style, "\u25cf signed in");
  }
  // Reached only when state matches none of the cases above.
  return std::string();
}

std::string pad_visible(std::string_view text, std::size_t width) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // An ESC without "[" after it is not skipped and counts as one visible character.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t end = text.find('m', i + 2);
      // With no closing "m" the count stops here, so "ab" and an unclosed sequence count 2; the
      // output below still holds the whole text.
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    // Texts are UTF-8: each scalar value has exactly one byte that is not a
    // continuation byte.
    if (!base::is_utf8_continuation(static_cast<unsigned char>(text[i]))) ++count;
    ++i;
  }
  std::string out(text);
  // The comparison keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  if (width > count) out.append(width - count, ' ');
  return out;
}

std::string cli_distribution() {
  const char* raw = std::getenv("TAVREL_CLI_DISTRIBUTION");
  if (raw == nullptr) return "standalone";
  const std::string_view value(raw);
  // Validation comes first, so the trimming below works on UTF-8 only.
  if (!base::validate_utf8(value)) return "standalone";
  const std::string_view trimmed = base::trim_unicode_whitespace(value);
  if (trimmed.empty()) return "standalone";
  return std::string(trimmed);
}

}  // namespace tavrel::cli
