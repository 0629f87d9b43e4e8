// Rendering and path building for ValidationError.
#include "spaces/validation_error.h"

#include <string>

namespace tavrel::spaces {

std::string fmt_validation_error(const ValidationError& error) {
  std::string out;
  // The 2 is the length of the ": " separator, so the three appends fit the reserved space.
  out.reserve(error.path.size() + 2 + error.message.size());
  out.append(error.path).append(": ").append(error.message);
  return out;
}

std::string dict_member_path(std::string_view parent, std::string_view key) {
  std::string out(parent);
  append_dict_member(out, key);
  return out;
}

std::string tuple_member_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  append_tuple_member(out, index);
  return out;
}

// The key goes in verbatim, so paths are for reading, not parsing back: key "a.b" under "$" gives
// "$.a.b", the same text as key b inside member a.
void append_dict_member(std::string& path, std::string_view key) {
  path.push_back('.');
  path.append(key);
}

void append_tuple_member(std::string& path, std::size_t index) {
  path.push_back('[');
  path.append(std::to_string(index));
  path.push_back(']');
}

}  // namespace tavrel::spaces
