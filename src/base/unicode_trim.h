// Unicode whitespace: the White_Space property and trimming by it.
//
// Protocol generations, editions and endpoint texts are compared after
// trimming, and peers may pad them with any Unicode space, not only ASCII.
// The White_Space set is U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Zero-width
// characters (U+200B, U+FEFF) are not whitespace and are kept.
#pragma once

#include <string_view>

namespace tavrel::base {

// True when `c` has the Unicode White_Space property (the set above).
bool is_unicode_whitespace(char32_t c);

// The part of `text` between its leading and trailing White_Space code
// points, as a view into `text`. Text is read as UTF-8; bytes that are not
// part of a well-formed whitespace sequence (invalid UTF-8 included) are never
// removed.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tavrel::base
