// Rendering and path building for ValidationError.
#include "spaces/validation_error.h"

#include <string>

namespace tavrel::spaces {

std::string fmt_validation_error(const ValidationError& error) {
  std::string out;
  out.reserve(error.path.size() + 2 + error.message.size());
  out.append(error.path).append(": ").append(error.message);
  return out;
}

std::string dict_member_path(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out.push_back('.');
  out.append(key);
  return out;
}

std::string tuple_member_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
  return out;
}

}  // namespace tavrel::spaces
