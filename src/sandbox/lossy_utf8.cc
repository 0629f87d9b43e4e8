/*
 * Checks text for valid UTF-8 and scans it for Unicode whitespace, decoding in place and stepping
 * over bytes that form no sequence.
 */
#include "sandbox/lossy_utf8.h"

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::sandbox {

bool is_valid_utf8(std::string_view text) { return base::validate_utf8(text).has_value(); }

bool contains_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (base::is_unicode_whitespace(b)) return true;
      ++i;
      continue;
    }
    // Every White_Space code point above ASCII takes two or three bytes.
    if ((b & 0xE0) == 0xC0 && i + 1 < n && base::is_utf8_continuation(p[i + 1])) {
      const char32_t c = (char32_t{b} & 0x1F) << 6 | (char32_t{p[i + 1]} & 0x3F);
      // Smaller values are overlong forms: C0 A0 would decode to U+0020, yet it is not a space.
      if (c >= 0x80 && base::is_unicode_whitespace(c)) return true;
      i += 2;
      continue;
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < n && base::is_utf8_continuation(p[i + 1]) &&
        base::is_utf8_continuation(p[i + 2])) {
      const char32_t c = (char32_t{b} & 0x0F) << 12 | (char32_t{p[i + 1]} & 0x3F) << 6 |
                         (char32_t{p[i + 2]} & 0x3F);
      // The same for three bytes: E0 82 A0 would give U+00A0.
      if (c >= 0x800 && base::is_unicode_whitespace(c)) return true;
      i += 3;
      continue;
    }
    // Moves one byte only, so a space right after a broken or four-byte sequence is still seen.
    ++i;
  }
  return false;
}

}  // namespace tavrel::sandbox
