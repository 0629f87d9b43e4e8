// JsonWriter: the compact canonical JSON writer.
//
// The text has no whitespace between tokens. Strings are escaped only where
// JSON requires it: \" and \\, the short escapes \b \f \n \r \t, and \u00xx
// with lower-case hex digits for the other control characters below 0x20;
// everything else ("/", DEL, non-ASCII text) is written as it is. Integers are
// written in decimal, floats by `format_float_json` (non-finite ones as
// null). A JsonValue's objects are written in the byte order of their names,
// which is the order a JsonValue holds them in; records written member by
// member choose their own key order.
//
// The writer trusts its caller to pair begin and end calls and to give each
// object member a key before its value; it never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace tavrel::base {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next object member.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double f);
  void string(std::string_view s);
  void value(const JsonValue& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Writes the comma a value needs when it is not the first of its container.
  void separate();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// `s` as a JSON string, quotes included, appended to `out`.
void append_json_string(std::string& out, std::string_view s);

// The canonical text of `v`.
std::string write_json(const JsonValue& v);

}  // namespace tavrel::base
