// JsonWriter: escapes, number texts and separators.
#include "base/json_writer.h"

#include "base/float_text.h"

namespace tavrel::base {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte such as 0xc3 would be negative and wrongly fall below 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Runs before every key and value to decide on a comma. Each open container has a flag that is
// true until its first item: in [1,2] the 1 finds it true and clears it, so the 2 gets a comma. A
// value right after a key takes none, and neither does one outside any container.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

// The separator belongs to the parent, so it is settled before the new container's flag is pushed.
void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

// Needs a matching begin, since popping an empty stack is undefined. The parent's flag was already
// cleared when this object began.
void JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

// The key takes the comma for the whole member, and the flag set last keeps its value from adding
// another after the colon.
void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
}

void JsonWriter::unsigned_integer(std::uint64_t u) {
  separate();
  out_ += std::to_string(u);
}

void JsonWriter::number(double f) {
  separate();
  out_ += format_float_json(f);
}

void JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
}

// Calls itself for elements and members, so stack use grows with nesting depth. Members are
// written in the order held, which makes equal objects give equal text.
void JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::Null:
      null();
      return;
    case JsonType::Bool:
      boolean(*v.if_bool());
      return;
    case JsonType::Int:
      integer(*v.if_int());
      return;
    case JsonType::UInt:
      unsigned_integer(*v.if_uint());
      return;
    case JsonType::Float:
      number(*v.if_float());
      return;
    case JsonType::String:
      string(*v.if_string());
      return;
    case JsonType::Array:
      begin_array();
      for (const auto& e : *v.if_array()) value(e);
      end_array();
      return;
    case JsonType::Object:
      begin_object();
      for (const auto& m : *v.if_object()) {
        key(m.name);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string write_json(const JsonValue& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace tavrel::base
