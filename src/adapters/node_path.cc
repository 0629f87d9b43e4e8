// NodePath: display and extension.
#include "adapters/node_path.h"

namespace tavrel::adapters {

std::string NodePath::display() const {
  if (segments.empty()) return "<root>";
  std::string out;
  for (const auto& s : segments) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      // Tests the text so far, not the position, so a leading key gets no dot but a key after an
      // index does: segments 0 and "x" build "[0]", then "[0].", then "[0].x".
      if (!out.empty()) out.push_back('.');
      out += *key;
    } else {
      out += "[" + std::to_string(std::get<std::size_t>(s)) + "]";
    }
  }
  return out;
}

NodePath node_path_child(const NodePath& parent, std::string_view key) {
  // Works on a copy, so one parent can be extended into many children.
  NodePath p = parent;
  p.segments.emplace_back(std::string(key));
  return p;
}

NodePath node_path_child(const NodePath& parent, std::size_t index) {
  NodePath p = parent;
  p.segments.emplace_back(index);
  return p;
}

}  // namespace tavrel::adapters
