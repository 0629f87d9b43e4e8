// Adapter documents: EnvTags (what an environment's observation and action
// mean) and ModelSpec (what a model takes and returns), their trees, and
// their canonical text.
//
// A tree node is a leaf, a dict (members in byte order of their names) or a
// tuple. A tree object is read whole before it is classified: a member
// "type" holding a string makes it a leaf of that kind, and a failure
// anywhere inside it is located at that object, with the inner message
// unchanged. Arrays are read straight from the text, so their elements carry
// their positions. A leaf kind this build does not know is kept whole as an
// `Unrecognized` leaf; the field gate, not the decoder, decides about it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/action_wire.h"
#include "adapters/decode_error.h"
#include "adapters/model_leaves.h"
#include "adapters/obs_tags.h"
#include "adapters/state_layout.h"
#include "base/json_value.h"

namespace tavrel::adapters {

// A leaf of a kind not known on its side: the "type" text as written and the
// whole object as read, "type" included.
struct Unrecognized {
  std::string kind;
  base::JsonValue object;

  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};

// An unrecognized observation leaf also keeps its "role" when that is a string.
struct UnrecognizedObsLeaf {
  std::string kind;
  std::optional<std::string> role;
  base::JsonValue object;

  friend bool operator==(const UnrecognizedObsLeaf&, const UnrecognizedObsLeaf&) = default;
};

using ObsLeafKnown = std::variant<ImageTag, StateTag, StateLayout, TextTag>;
using ModelLeafKnown = std::variant<Image, StateWire, Text, Custom>;
using ObsLeaf = std::variant<ObsLeafKnown, UnrecognizedObsLeaf>;
using ModelLeaf = std::variant<ModelLeafKnown, Unrecognized>;

template <typename Leaf>
struct TreeMember;

// A leaf, a dict (members in ascending byte order of names), or a tuple.
template <typename Leaf>
struct TreeNode {
  using Dict = std::vector<TreeMember<Leaf>>;
  using Tuple = std::vector<TreeNode>;
  std::variant<Leaf, Dict, Tuple> node;

  const Leaf* leaf() const { return std::get_if<Leaf>(&node); }
  const Dict* dict() const { return std::get_if<Dict>(&node); }
  const Tuple* tuple() const { return std::get_if<Tuple>(&node); }

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

template <typename Leaf>
struct TreeMember {
  std::string name;
  TreeNode<Leaf> node;

  friend bool operator==(const TreeMember&, const TreeMember&) = default;
};

using ObsNode = TreeNode<ObsLeaf>;
using InputNode = TreeNode<ModelLeaf>;

struct EnvTags {
  ObsNode observation;
  ActionWire action;

  friend bool operator==(const EnvTags&, const EnvTags&) = default;
};

struct ModelSpec {
  InputNode input;
  ActionWire output;

  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// Reads a whole document text (one value, only whitespace after it, 127
// levels at most). Callers refuse texts over MAX_SPEC_BYTES before.
std::expected<EnvTags, DecodeError> decode_env_tags(std::string_view text);
std::expected<ModelSpec, DecodeError> decode_model_spec(std::string_view text);

// The canonical text. Never fails.
std::string encode_env_tags(const EnvTags& tags);
std::string encode_model_spec(const ModelSpec& spec);

}  // namespace tavrel::adapters
