// NodePath: where a node sits in an observation or model input tree.
//
// A path is a list of Dict keys and Tuple indices from the tree's root. The
// empty path is shown "<root>"; any other path as its keys joined by "."
// with each index written "[i]" and no prefix: "obs.cam", "[0].x", "obs[2]".
// Messages quote a path's display with base::debug_quote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::adapters {

using NodePathSegment = std::variant<std::string, std::size_t>;

struct NodePath {
  std::vector<NodePathSegment> segments;

  // "<root>", or the segments as described above.
  std::string display() const;

  friend bool operator==(const NodePath&, const NodePath&) = default;
  friend auto operator<=>(const NodePath&, const NodePath&) = default;
};

// `parent` extended by a key or an index.
NodePath node_path_child(const NodePath& parent, std::string_view key);
NodePath node_path_child(const NodePath& parent, std::size_t index);

}  // namespace tavrel::adapters
