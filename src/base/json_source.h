// JsonSource: a pull reader of one JSON value, over text or over a JsonValue.
//
// Record decoders are written once against this interface and run both on a
// document's text as it is read (`JsonReader`) and on a value already held in
// memory (`JsonValueSource`), so a record read straight from the text and the
// same record found inside a buffered object decode with the same rules and
// messages.
//
// Use: `peek` tells the type of the next value; a scalar is then consumed with
// its `read_*` call, an array with `begin_array` and a `next_element` before
// each element (false once the array is over), an object with `begin_object`
// and `next_key` before each member value (nullopt once the object is over).
// Every value reached must be read or skipped before the next `next_*` call.
// A `read_*` call on a value of another type fails with the invalid-type
// message of that type ("a string", "a boolean", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "base/json_value.h"

namespace tavrel::base {

enum class JsonToken : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number as the text gave it: Int (negative integer literal), UInt
// (non-negative integer literal) or Float (everything else).
struct JsonNumber {
  JsonType type = JsonType::UInt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;

  // The value as a double; integers rounded to the nearest double.
  double as_double() const;
  bool is_integer() const { return type != JsonType::Float; }
  // "integer `5`" or "floating point `0.5`".
  std::string found() const;
  JsonValue to_value() const;
};

class JsonSource {
 public:
  virtual ~JsonSource() = default;

  // Type of the next value, without consuming it.
  virtual std::expected<JsonToken, JsonError> peek() = 0;

  virtual std::expected<void, JsonError> read_null() = 0;
  virtual std::expected<bool, JsonError> read_bool() = 0;
  virtual std::expected<JsonNumber, JsonError> read_number() = 0;
  virtual std::expected<std::string, JsonError> read_string() = 0;

  virtual std::expected<void, JsonError> begin_array() = 0;
  // True when another element follows (it is then the next value).
  virtual std::expected<bool, JsonError> next_element() = 0;
  virtual std::expected<void, JsonError> begin_object() = 0;
  // The next member's name (its value is then the next value), or nullopt.
  virtual std::expected<std::optional<std::string>, JsonError> next_key() = 0;

  // The whole next value, objects in name order with later repeats winning.
  virtual std::expected<JsonValue, JsonError> read_value() = 0;
  virtual std::expected<void, JsonError> skip_value() = 0;

  // A failure with `message` located at the value being read (after
  // `next_key`, the member's value).
  virtual JsonError error(std::string message) const = 0;
  // A failure located at the object whose key was just read: unknown,
  // duplicate and missing fields belong to the object, not to the member.
  virtual JsonError key_error(std::string message) const = 0;

  // Description {found} of the next value for an invalid-type or
  // invalid-value message. Scalars are consumed; arrays and objects are not.
  std::expected<std::string, JsonError> describe_next();

  // The invalid-type failure for the next value against `expected`.
  JsonError invalid_type(std::string_view expected);
};

// The {found} description of a value held in memory.
std::string describe_json_value(const JsonValue& v);

// Reads the next value as the named type or fails with the invalid-type
// message naming `expected`.
std::expected<std::string, JsonError> read_string_expecting(JsonSource& src, std::string_view expected);
std::expected<bool, JsonError> read_bool_expecting(JsonSource& src, std::string_view expected);
std::expected<JsonNumber, JsonError> read_number_expecting(JsonSource& src, std::string_view expected);

}  // namespace tavrel::base
