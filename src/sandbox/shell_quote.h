// POSIX shell quoting for the generated Dockerfile.
//
// The image's install command runs under "sh -lc"; every requirement and the
// command itself are single-quoted, so nothing in them is expanded or split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

// "'{}'" around `text`, each single quote written as '"'"' (close, a
// double-quoted quote, reopen); "''" for the empty text.
std::string shell_quote(std::string_view text);

// shell_quote of each element, in order.
std::vector<std::string> shell_quote_all(const std::vector<std::string>& texts);

}  // namespace tavrel::sandbox
