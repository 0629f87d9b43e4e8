// Debug quoting: how a text written by someone else appears inside a message.
//
// The text is put between double quotes and every character that could hide,
// break or fake the surrounding message is escaped:
// - `"` and `\` get a backslash: \" and \\ (the single quote is left alone);
// - tab, line feed, carriage return and NUL become \t, \n, \r and \0;
// - every other unprintable code point becomes \u{X}, X its hexadecimal value
//   in lower case without leading zeros (\u{1b}, \u{7f}, \u{200b}).
// Unprintable, here, is the fixed set:
// - control characters (Cc): U+0000..U+001F, U+007F..U+009F;
// - spaces other than U+0020 (Zs), and the line and paragraph separators (Zl,
//   Zp): U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
//   U+3000;
// - format characters (Cf): U+00AD, U+0600..U+0605, U+061C, U+06DD, U+070F,
//   U+0890..U+0891, U+08E2, U+180E, U+200B..U+200F, U+202A..U+202E,
//   U+2060..U+2064, U+2066..U+206F, U+FEFF, U+FFF9..U+FFFB, U+110BD, U+110CD,
//   U+13430..U+1343F, U+1BCA0..U+1BCA3, U+1D173..U+1D17A, U+E0001,
//   U+E0020..U+E007F;
// - private-use code points (Co) and the noncharacters (U+FDD0..U+FDEF and the
//   last two code points of every plane).
// Everything else, combining marks and unassigned code points included, is
// written unchanged.
//
// Bytes that are not well-formed UTF-8 cannot be shown as characters: each
// such byte is written as \x{hh}, two lower-case hexadecimal digits, so the
// result is always valid UTF-8 and the original bytes stay recognisable.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavrel::base {

// `text` between double quotes with the escapes above.
std::string debug_quote(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

// ["a", "b"]: each entry quoted as above, joined by ", ", [] when empty.
std::string debug_quote_list(std::span<const std::string> list);

// True when `c` is written unchanged inside a quoted text (see the set above);
// the backslash and double quote count as printable.
bool is_debug_printable(char32_t c);

}  // namespace tavrel::base
