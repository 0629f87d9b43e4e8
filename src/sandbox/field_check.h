// The check every single-line text option goes through.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

// The text trimmed of Unicode whitespace, or "{name} must not be empty", or
// "{name} must not contain newlines" (a line feed or carriage return inside).
std::expected<std::string, std::string> check_field(std::string_view name, std::string_view text);

// check_field of each element under the list's own name; the first failing
// element ends the check.
std::expected<std::vector<std::string>, std::string> check_field_list(std::string_view name,
                                                                      const std::vector<std::string>& texts);

}  // namespace tavrel::sandbox
