// JsonError: a failure while reading a JSON document, and the message forms
// that every reader of a JSON record uses.
//
// A failure carries its message, the place in the text (1-based line, and the
// column in bytes of the last byte read when it arose; 0 before the first
// byte of a line) and the location path of the value being read. Its display
// is "{message} at line {L} column {C}". Callers that show only the message
// use `message`; they never cut text out of the display.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/json_path.h"

namespace tavrel::base {

struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  JsonPath path;

  // "{message} at line {line} column {column}".
  std::string display() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Message forms of record decoding. {found} is a value description
// (`describe_json_value`, `JsonSource::describe_next`), {expected} a phrase
// ("a number", "struct EnvTags"), {names} a name list (`json_name_list`).

// "invalid type: {found}, expected {expected}"
std::string json_invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string json_invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string json_invalid_length(std::size_t n, std::string_view expected);
// "unknown field `{name}`, expected {names}" ("there are no fields" for none)
std::string json_unknown_field(std::string_view name, std::span<const std::string_view> names);
std::string json_unknown_field(std::string_view name, std::initializer_list<std::string_view> names);
// "unknown variant `{name}`, expected {names}"
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string json_unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
// "missing field `{name}`"
std::string json_missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string json_duplicate_field(std::string_view name);

// Names in backticks: one alone ("`a`"), two joined by or ("`a` or `b`"),
// more after "one of " with ", " between ("one of `a`, `b`, `c`").
std::string json_name_list(std::span<const std::string_view> names);

// Descriptions of a value found where another was expected: `string "x"`
// (the text debug-quoted), "integer `5`", "floating point `0.5`" (digits of
// format_float_py), "boolean `true`", "null", "sequence", "map".
std::string json_found_string(std::string_view text);
std::string json_found_integer(std::string_view digits);
std::string json_found_float(double x);
std::string json_found_bool(bool b);

}  // namespace tavrel::base
