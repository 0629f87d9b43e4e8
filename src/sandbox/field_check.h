// The check every single-line text option goes through.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

// The text trimmed of Unicode whitespace, or "{name} must not be empty", or
// "{name} must not contain newlines" (a line feed or carriage return inside),
// or the control-character refusal below.
std::expected<std::string, std::string> check_field(std::string_view name, std::string_view text);

// Every value that reaches a Dockerfile line, a label or an argument passes
// this: a control character (U+0000..U+001F, U+007F..U+009F) could end a
// Dockerfile line and start an instruction of the value's choosing. The
// refusal reads "{name} must not contain control characters: {value}", the
// value debug-quoted so the message itself stays one safe line.
std::optional<std::string> control_character_refusal(std::string_view name, std::string_view value);

// A value handed to pip as a requirement: one that starts with "-" would be
// read as an option (--index-url=..., -r /etc/passwd). The refusal reads
// "{name} must not start with '-': {value}", the value debug-quoted.
std::optional<std::string> option_like_refusal(std::string_view name, std::string_view value);

// check_field of each element under the list's own name; the first failing
// element ends the check.
std::expected<std::vector<std::string>, std::string> check_field_list(std::string_view name,
                                                                      const std::vector<std::string>& texts);

}  // namespace tavrel::sandbox
