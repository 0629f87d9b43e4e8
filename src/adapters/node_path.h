// NodePath: where a node sits in a tree of Dict and Tuple containers.
//
// A list of segments, root first; a segment is a Dict key or a Tuple index.
// Shown as "<root>" when empty, otherwise the segments in order: a key as its
// text, an index as "[i]", every key after the first preceded by ".". Keys are
// shown as they are; callers quote the whole display where a message needs it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavrel::adapters {

// A Dict key (text) or a Tuple index.
using NodeSegment = std::variant<std::string, std::uint64_t>;

struct NodePath {
  std::vector<NodeSegment> segments;

  friend bool operator==(const NodePath&, const NodePath&) = default;
};

// "<root>", "obs.cam", "[0].x", "obs[2]".
std::string node_path_display(const NodePath& path);

// A copy of `path` with `segment` appended.
NodePath node_path_child(const NodePath& path, NodeSegment segment);

}  // namespace tavrel::adapters
