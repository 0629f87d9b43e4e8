// ASCII case folding for the few words the system reads in any case
// (logging levels, environment switches). Bytes outside A-Z are compared
// as they are, so a multi-byte UTF-8 character never matches a letter.
#pragma once

#include <string_view>

namespace tavrel::base {

// Whether `a` and `b` are equal once their ASCII letters are lower-cased.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavrel::base
