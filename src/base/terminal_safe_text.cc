/*
 * Decodes to valid UTF-8 first, then replaces control characters in one pass over the bytes, so a
 * C2 byte there can only be the lead of a two-byte character.
 */
#include "base/terminal_safe_text.h"

#include "base/utf8.h"

namespace tavrel::base {

std::string terminal_safe_text(std::string_view text) {
  const std::string decoded = base::decode_utf8_lossy(text);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 0x20 || b == 0x7f) {
      out += "\xef\xbf\xbd";
    } else if (b == 0xc2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) <= 0x9f) {
      // U+0080..U+009F, two bytes C2 80..C2 9F in valid UTF-8.
      out += "\xef\xbf\xbd";
      // Skips the second byte, so C2 9B gives one U+FFFD and no stray 9B.
      ++i;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

}  // namespace tavrel::base
