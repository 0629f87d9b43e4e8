// JsonError: display and the message forms of record decoding.
#include "base/json_error.h"

#include "base/debug_quote.h"
#include "base/float_text.h"

namespace tavrel::base {

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The texts are joined as given: "string \"x\"" and "a number" make `invalid type: string "x",
// expected a number`. Quoting is up to whoever builds the description, as json_found_string does.
std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// An empty list would leave a bare "one of ", so the unknown-field and unknown-variant builders
// answer that case themselves before calling here.
std::string json_name_list(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

std::string json_unknown_field(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  if (names.empty()) return out + "there are no fields";
  return out + "expected " + json_name_list(names);
}

// Lets callers write the names in braces. The span only borrows the list's array, which lives
// until the call's full expression ends, and the text is built before that.
std::string json_unknown_field(std::string_view name, std::initializer_list<std::string_view> names) {
  return json_unknown_field(name, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  // Ends in ", " because both endings continue the sentence: with names `a` and `b`, an unknown
  // `c` gives "unknown variant `c`, expected `a` or `b`".
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) return out + "there are no variants";
  return out + "expected " + json_name_list(names);
}

std::string json_unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return json_unknown_variant(name, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string json_missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string json_duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string json_found_string(std::string_view text) { return "string " + debug_quote(text); }

// Takes digits as text rather than a number, so one function serves signed and unsigned integers
// of any width without conversion.
std::string json_found_integer(std::string_view digits) {
  return "integer `" + std::string(digits) + "`";
}

std::string json_found_float(double x) { return "floating point `" + format_float_py(x) + "`"; }

std::string json_found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

}  // namespace tavrel::base
