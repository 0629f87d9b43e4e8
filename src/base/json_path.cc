// JsonPath: the text of a location.
#include "base/json_path.h"

namespace tavrel::base {

// Segments "a", 0, "b" give "a[0].b". The dot depends on whether any text came before, so a path
// that starts with a position reads "[0].b", with no leading dot.
std::string JsonPath::display() const {
  if (segments.empty()) return ".";
  std::string out;
  for (const auto& s : segments) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      if (!out.empty()) out.push_back('.');
      out += *key;
    } else if (const auto* index = std::get_if<std::size_t>(&s)) {
      out.push_back('[');
      out += std::to_string(*index);
      out.push_back(']');
    } else {
      if (!out.empty()) out.push_back('.');
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace tavrel::base
