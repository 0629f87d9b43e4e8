/*
 * Appends JSON tokens to one string and places the commas itself. Keys, values and opening
 * brackets first pass through before_value(), which decides from the flag of the innermost open
 * container. Callers must close what they open and give each key one value; nothing here checks
 * that.
 */
#include "sandbox/json_text_writer.h"

namespace tavrel::sandbox {

// For {"a":1,"b":2} the key a finds the flag false and sets it, 1 follows a key and needs no
// comma, and b finds the flag true and writes one.
void JsonTextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

void JsonTextWriter::begin_object() {
  before_value();
  out_ += '{';
  has_member_.push_back(false);
}

void JsonTextWriter::end_object() {
  out_ += '}';
  has_member_.pop_back();
}

void JsonTextWriter::begin_array() {
  before_value();
  out_ += '[';
  has_member_.push_back(false);
}

void JsonTextWriter::end_array() {
  out_ += ']';
  has_member_.pop_back();
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  append_string(name);
  out_ += ':';
  after_key_ = true;
}

void JsonTextWriter::string(std::string_view value) {
  before_value();
  append_string(value);
}

void JsonTextWriter::null() {
  before_value();
  out_ += "null";
}

void JsonTextWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonTextWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

void JsonTextWriter::append_string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

}  // namespace tavrel::sandbox
