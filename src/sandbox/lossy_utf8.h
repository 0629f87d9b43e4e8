// Text out of bytes that other programs wrote.
//
// `git` and `docker` print whatever their peers and the file system hand
// them; their output becomes text by UTF-8 decoding in which each invalid
// sequence (the maximal invalid subpart) becomes U+FFFD, so a message built
// from it is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tavrel::sandbox {

// Decoding itself is base::decode_utf8_lossy, reached through this header.
using base::decode_utf8_lossy;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// True when any code point of the UTF-8 `text` has the Unicode White_Space
// property. Bytes that are not well-formed UTF-8 are never whitespace.
bool contains_unicode_whitespace(std::string_view text);

}  // namespace tavrel::sandbox
