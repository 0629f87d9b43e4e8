/*
 * Both functions follow a path from the root of a model input tree, one segment at a time, holding
 * a pointer into the tree's own containers. An index segment needs a List and a key segment needs
 * a Map in either walk. Placement creates missing nodes on the way and stops when an existing node
 * has the wrong kind, while lookup creates nothing and turns a gap into an error. Lookup returns a
 * pointer into the tree, so a later placement that grows a List on that path can leave the pointer
 * dangling.
 */
#include "adapters/payload_tree.h"

#include <fmt/format.h>

namespace tavrel::adapters {

namespace {

// The container a placement walk creates for the segment that follows.
Value placement_container_for(const NodePathSegment& next) {
  return std::holds_alternative<std::size_t>(next) ? Value::list({}) : Value::map({});
}

}  // namespace

std::expected<void, std::string> place_payload(std::optional<Value>& tree, const NodePath& input_path,
                                               Value payload) {
  const auto& segments = input_path.segments;
  // There is no parent container to write into here, so the payload becomes the tree itself. An
  // earlier placement of any input, keyed or not, already set the tree and makes this fail.
  if (segments.empty()) {
    if (tree) return std::unexpected(std::string("two model inputs both target the root payload placement"));
    tree.emplace(std::move(payload));
    return {};
  }
  if (!tree) tree.emplace(placement_container_for(segments.front()));
  Value* node = &*tree;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const bool last = s + 1 == segments.size();
    Value* child = nullptr;
    if (const auto* index = std::get_if<std::size_t>(&segments[s])) {
      ValueList* items = node->as_list();
      if (!items) {
        return std::unexpected(fmt::format("payload placement conflict: expected a List to place index [{}]", *index));
      }
      // The size check means the resize can only grow the List or leave it alone. For index 2 in a
      // List of one, the resize adds a hole at 1 and the push_back then lands exactly at 2.
      if (items->size() <= *index) {
        items->resize(*index, Value::map({}));
        items->push_back(last ? Value::map({}) : placement_container_for(segments[s + 1]));
      }
      // Taken after the growth above, because resizing can move the elements and would invalidate
      // an earlier pointer.
      child = &(*items)[*index];
    } else {
      const std::string& key = std::get<std::string>(segments[s]);
      ValueMap* members = node->as_map();
      if (!members) {
        return std::unexpected(fmt::format("payload placement conflict: expected a Map to place key '{}'", key));
      }
      auto it = members->find(key);
      if (it == members->end()) {
        it = members->emplace(key, last ? Value::map({}) : placement_container_for(segments[s + 1])).first;
      }
      child = &it->second;
    }
    if (last) {
      *child = std::move(payload);
      return {};
    }
    node = child;
  }
  return {};
}

std::expected<Value*, std::string> payload_node_at(Value& model_input, const StackedInput& input) {
  Value* node = &model_input;
  for (const NodePathSegment& segment : input.input_path.segments) {
    if (const auto* index = std::get_if<std::size_t>(&segment)) {
      ValueList* items = node->as_list();
      if (!items) {
        return std::unexpected(fmt::format("payload path '{}' expected a Tuple at [{}], got {}",
                                           input.input_path.display(), *index,
                                           value_kind_word(node->kind())));
      }
      if (*index >= items->size()) {
        return std::unexpected(fmt::format("payload path '{}' index [{}] is out of range (len {})",
                                           input.input_path.display(), *index, items->size()));
      }
      node = &(*items)[*index];
    } else {
      const std::string& key = std::get<std::string>(segment);
      ValueMap* members = node->as_map();
      if (!members) {
        return std::unexpected(fmt::format("payload path '{}' expected a Dict at '{}', got {}",
                                           input.input_path.display(), key,
                                           value_kind_word(node->kind())));
      }
      auto it = members->find(key);
      if (it == members->end()) {
        return std::unexpected(
            fmt::format("payload path '{}' is missing key '{}'", input.input_path.display(), key));
      }
      node = &it->second;
    }
  }
  return node;
}

}  // namespace tavrel::adapters
