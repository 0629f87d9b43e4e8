// Cutting a text to its first N characters, characters being Unicode scalar
// values: a multi-byte character counts once and is never cut in two.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel::cli {

// The first `n` scalar values of the UTF-8 `text` (the whole text when it is
// shorter). A continuation byte without a lead counts as one character.
std::string_view first_scalars(std::string_view text, std::size_t n);

}  // namespace tavrel::cli
