#include "adapters/node_path.h"

namespace tavrel::adapters {

std::string node_path_display(const NodePath& path) {
  if (path.segments.empty()) return "<root>";
  std::string out;
  bool first = true;
  for (const auto& segment : path.segments) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      if (!first) out += '.';
      out += *key;
    } else {
      out += '[';
      out += std::to_string(std::get<std::uint64_t>(segment));
      out += ']';
    }
    first = false;
  }
  return out;
}

NodePath node_path_child(const NodePath& path, NodeSegment segment) {
  NodePath child = path;
  child.segments.push_back(std::move(segment));
  return child;
}

}  // namespace tavrel::adapters
