// JsonSource: value descriptions and typed reads shared by both sources.
#include "base/json_source.h"

namespace tavrel::base {

// The type tells which one of the three fields holds the number; the others stay zero. Large
// integers may lose their low digits: 9007199254740993 becomes 9007199254740992.
double JsonNumber::as_double() const {
  switch (type) {
    case JsonType::Int:
      return static_cast<double>(i);
    case JsonType::UInt:
      return static_cast<double>(u);
    default:
      return f;
  }
}

// Integers are printed from their own field, without passing through a double, so all digits
// survive.
std::string JsonNumber::found() const {
  switch (type) {
    case JsonType::Int:
      return json_found_integer(std::to_string(i));
    case JsonType::UInt:
      return json_found_integer(std::to_string(u));
    default:
      return json_found_float(f);
  }
}

JsonValue JsonNumber::to_value() const {
  switch (type) {
    case JsonType::Int:
      return JsonValue::integer(i);
    case JsonType::UInt:
      return JsonValue::unsigned_integer(u);
    default:
      return JsonValue::number(f);
  }
}

// Peeks, then reads with the matching call, so a scalar is gone afterwards and a second call
// describes what follows it. If that read fails, its error is returned in place of a description.
std::expected<std::string, JsonError> JsonSource::describe_next() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  switch (*token) {
    case JsonToken::Null: {
      auto r = read_null();
      if (!r) return std::unexpected(r.error());
      return std::string("null");
    }
    case JsonToken::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return json_found_bool(*b);
    }
    case JsonToken::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return n->found();
    }
    case JsonToken::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return json_found_string(*s);
    }
    case JsonToken::Array:
      return std::string("sequence");
    case JsonToken::Object:
      return std::string("map");
  }
  // Reached only by a token outside the enumerators.
  return std::string("map");
}

// The description has to come first, because the message is built from it. When the value itself
// can't be read, that failure is returned and the type mismatch is not reported.
JsonError JsonSource::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found) return found.error();
  return error(json_invalid_type(*found, expected));
}

// Gives the same texts as describe_next but consumes nothing. Each dereference relies on the case
// label having settled the type.
std::string describe_json_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::Null:
      return "null";
    case JsonType::Bool:
      return json_found_bool(*v.if_bool());
    case JsonType::Int:
      return json_found_integer(std::to_string(*v.if_int()));
    case JsonType::UInt:
      return json_found_integer(std::to_string(*v.if_uint()));
    case JsonType::Float:
      return json_found_float(*v.if_float());
    case JsonType::String:
      return json_found_string(*v.if_string());
    case JsonType::Array:
      return "sequence";
    case JsonType::Object:
      return "map";
  }
  return "map";
}

// Peeking first lets the caller's wording appear in the message; read_string alone would use its
// general one. After a mismatch a scalar has been consumed, while an array or object is still
// waiting.
std::expected<std::string, JsonError> read_string_expecting(JsonSource& src, std::string_view expected) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::String) return std::unexpected(src.invalid_type(expected));
  return src.read_string();
}

std::expected<bool, JsonError> read_bool_expecting(JsonSource& src, std::string_view expected) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::Bool) return std::unexpected(src.invalid_type(expected));
  return src.read_bool();
}

// Integers and floats share one token, so 2.5 passes here even if the expected text speaks of an
// integer. A caller that needs an integer has to test the returned type.
std::expected<JsonNumber, JsonError> read_number_expecting(JsonSource& src, std::string_view expected) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::Number) return std::unexpected(src.invalid_type(expected));
  return src.read_number();
}

}  // namespace tavrel::base
