// JsonValue: one JSON document held in memory.
//
// Numbers keep the kind the text gave them: an integer literal within the
// 64-bit range is an integer (held unsigned when it is not negative, signed
// when it is, so one number has one form), and every other number ("-0", a
// fraction, an exponent, an integer beyond 64 bits) is a 64-bit float. Objects
// hold their members in ascending byte order of the names, one value per
// name: whoever builds an object from a list of members gets the later value
// of a repeated name, as a reader of JSON text does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::base {

struct JsonMember;

enum class JsonType : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Ascending byte order of the names, no name twice.
  using Object = std::vector<JsonMember>;

  // null.
  JsonValue() = default;

  static JsonValue boolean(bool b);
  // Non-negative values are held as UInt, so integer(5) == unsigned_integer(5).
  static JsonValue integer(std::int64_t i);
  static JsonValue unsigned_integer(std::uint64_t u);
  static JsonValue number(double f);
  static JsonValue string(std::string s);
  static JsonValue array(Array elements);
  // Sorts the members by name; of a repeated name the later value is kept.
  static JsonValue object(std::vector<JsonMember> members);

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::Null; }
  bool is_number() const;

  // The held value, or nullptr when the value is of another type.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }

  // Any number as a double (integers rounded to the nearest double); 0 for
  // values that are not numbers.
  double number_value() const;

  // The member named `name` of an object, or nullptr (also for non-objects).
  const JsonValue* find(std::string_view name) const;

  // Same type and same value; floats compare by bit pattern, so -0.0 and 0.0
  // differ, as their texts do.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace tavrel::base
