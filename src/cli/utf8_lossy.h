// Bytes read as UTF-8 text with each maximal ill-formed subsequence replaced
// by U+FFFD, as the error detail of a failed reply is shown.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::cli {

std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrel::cli
