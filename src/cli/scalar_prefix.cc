/*
 * Finds the cut by counting the bytes that start a character, and returns a view into the caller's
 * text without copying.
 */
#include "cli/scalar_prefix.h"

#include "base/utf8.h"

namespace tavrel::cli {

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (base::is_utf8_continuation(b) && i > 0) continue;
    // For "aéb" and n = 2 the bytes at 0 and 1 are counted, the one at 2 is skipped, and the cut
    // falls at 3, after the whole "é".
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace tavrel::cli
