// A compact JSON text writer for the few documents the sandbox writes itself.
//
// The sandbox writes documents of a fixed structure member by member, in a
// fixed order, and hashes the bytes: the image digest depends on every byte,
// so the escapes are fixed here. The quotation mark and the reverse solidus
// get a reverse solidus; control characters below U+0020 are written as \b,
// \t, \n, \f, \r or \u00xx with lower-case hexadecimal digits; every other
// character, "/" and DEL included, is written as its UTF-8 bytes. No
// whitespace is written between tokens. Strings must be valid UTF-8; callers
// check texts that may not be (paths) before handing them over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

class JsonTextWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next object member.
  void key(std::string_view name);
  void string(std::string_view value);
  void null();
  void number(std::uint64_t value);
  // A value that is already compact JSON text, written unchanged.
  void raw_value(std::string_view json);

  const std::string& text() const { return out_; }

 private:
  void before_value();
  void append_string(std::string_view value);

  std::string out_;
  // One entry per open container: whether it holds a member already.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace tavrel::sandbox
