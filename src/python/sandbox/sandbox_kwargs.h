// The keyword arguments a sandbox start hands to the environment's maker,
// read from the JSON text Python gives.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace tavrel::python {

// No text is the empty object. Otherwise exactly one JSON value followed
// only by JSON white space, which must be an object; its members are kept as
// they are. Failures read as Python shows the ValueError they stand for:
// "ValueError: kwargs must be valid JSON: {message} at line {l} column {c}"
// and "ValueError: kwargs JSON must decode to an object".
std::expected<base::JsonValue, std::string> sandbox_kwargs_from_json(std::optional<std::string_view> text);

}  // namespace tavrel::python
