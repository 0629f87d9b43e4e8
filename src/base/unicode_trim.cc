// Unicode whitespace: decoding just enough UTF-8 at either end of a text.
#include "base/unicode_trim.h"

#include "base/utf8.h"

#include <cstddef>

namespace tavrel::base {
namespace {

// Every White_Space code point takes at most three bytes in UTF-8, so at each
// end of the text only sequences of one to three bytes need decoding.

// Length of the whitespace sequence at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n >= 1 && p[0] < 0x80) return is_unicode_whitespace(p[0]) ? 1 : 0;
  if (n >= 2 && (p[0] & 0xE0) == 0xC0 && is_utf8_continuation(p[1])) {
    const char32_t c = (char32_t{p[0]} & 0x1F) << 6 | (char32_t{p[1]} & 0x3F);
    return c >= 0x80 && is_unicode_whitespace(c) ? 2 : 0;
  }
  if (n >= 3 && (p[0] & 0xF0) == 0xE0 && is_utf8_continuation(p[1]) && is_utf8_continuation(p[2])) {
    const char32_t c =
        (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (char32_t{p[2]} & 0x3F);
    return c >= 0x800 && is_unicode_whitespace(c) ? 3 : 0;
  }
  return 0;
}

// Length of the whitespace sequence at the end of `s`, or 0. A lead byte
// found before the continuation bytes fixes the sequence's start: a lead byte
// can never be the continuation of an earlier one, so the decoding is exact.
std::size_t trailing_space_len(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return is_unicode_whitespace(last) ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= n; ++len) {
    const auto lead = static_cast<unsigned char>(s[n - len]);
    if (!is_utf8_continuation(lead)) {
      return leading_space_len(s.substr(n - len)) == len ? len : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const std::size_t len = leading_space_len(text)) text.remove_prefix(len);
  while (const std::size_t len = trailing_space_len(text)) text.remove_suffix(len);
  return text;
}

}  // namespace tavrel::base
