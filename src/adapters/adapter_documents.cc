// Adapter documents: the two trees and the top-level members.
#include "adapters/adapter_documents.h"

#include "base/json_reader.h"
#include "base/json_value_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {
namespace {

// The leaf object without its "type" member, which selected the kind.
base::JsonValue leaf_members(const base::JsonValue& object) {
  // The leaf decoders do not list "type" among their fields: the split decoder would refuse it as
  // unknown, and those that keep extra members would store it and write it twice. `object` must
  // hold an object, since if_object() is dereferenced untested.
  std::vector<base::JsonMember> members;
  for (const auto& m : *object.if_object()) {
    if (m.name != "type") members.push_back(m);
  }
  return base::JsonValue::object(std::move(members));
}

// Runs a leaf decoder over an object already in memory. Its failures take their location from
// `where`, because the copied members have no position in the text. `members` ends with this call,
// so the returned record must not refer to it.
template <typename Record, typename Decode>
std::expected<Record, base::JsonError> decode_leaf_record(const base::JsonValue& object, const base::JsonError& where,
                                                          Decode decode) {
  const base::JsonValue members = leaf_members(object);
  base::JsonValueSource src(members, where);
  return decode(src);
}

// Turns the result for one record type into the side's variant, so that all branches of
// decode_leaf can assign to the same variable. A failure passes through unchanged.
template <typename Known, typename Record>
std::expected<Known, base::JsonError> as_known(std::expected<Record, base::JsonError> r) {
  if (!r) return std::unexpected(r.error());
  return Known(std::move(*r));
}

// The observation side's half of the tree code. The templates below take it as `Side` and use its
// Leaf, kTreeName, decode_leaf and write_leaf; InputTreeSide has to offer the same four names.
struct ObsTreeSide {
  using Leaf = ObsLeaf;
  static constexpr std::string_view kTreeName = "observation";

  static std::expected<Leaf, base::JsonError> decode_leaf(const std::string& kind, const base::JsonValue& object,
                                                          const base::JsonError& where) {
    // A default-constructed expected holds a value, not an error. Each known kind must therefore
    // assign it, and the last branch returns before it is read.
    std::expected<ObsLeafKnown, base::JsonError> known;
    if (kind == "image") {
      known = as_known<ObsLeafKnown>(decode_leaf_record<ImageTag>(object, where, decode_image_tag));
    } else if (kind == "state") {
      known = as_known<ObsLeafKnown>(decode_leaf_record<StateTag>(object, where, decode_state_tag));
    } else if (kind == "split") {
      known = as_known<ObsLeafKnown>(decode_leaf_record<StateLayout>(object, where, decode_split_layout));
    } else if (kind == "text") {
      known = as_known<ObsLeafKnown>(decode_leaf_record<TextTag>(object, where, decode_text_tag));
    } else {
      // A role of another type is no error: {"type": "depth", "role": 5} is kept with no role, and
      // the 5 survives inside the object.
      std::optional<std::string> role;
      if (const auto* r = object.find("role"); r != nullptr && r->if_string() != nullptr) role = *r->if_string();
      return Leaf(UnrecognizedObsLeaf{kind, std::move(role), object});
    }
    if (!known) return std::unexpected(known.error());
    return Leaf(std::move(*known));
  }

  static void write_leaf(base::JsonWriter& w, const Leaf& leaf) {
    if (const auto* u = std::get_if<UnrecognizedObsLeaf>(&leaf)) {
      // The stored object still has its "type", so it is written as it stands; kind and role are
      // copies and play no part.
      w.value(u->object);
      return;
    }
    const auto& known = std::get<ObsLeafKnown>(leaf);
    // The variant holds one alternative, so one of these tests succeeds. An alternative added to
    // ObsLeafKnown needs its own line here, or its leaf would write nothing.
    if (const auto* t = std::get_if<ImageTag>(&known)) write_image_tag(w, *t);
    if (const auto* t = std::get_if<StateTag>(&known)) write_state_tag(w, *t);
    if (const auto* t = std::get_if<StateLayout>(&known)) write_split_layout(w, *t);
    if (const auto* t = std::get_if<TextTag>(&known)) write_text_tag(w, *t);
  }
};

// Counterpart of ObsTreeSide for model inputs. The known kinds differ: "custom" is known here but
// not for observations, and "split" the other way round, so each becomes an unrecognized leaf on
// the opposite side.
struct InputTreeSide {
  using Leaf = ModelLeaf;
  static constexpr std::string_view kTreeName = "model input";

  static std::expected<Leaf, base::JsonError> decode_leaf(const std::string& kind, const base::JsonValue& object,
                                                          const base::JsonError& where) {
    std::expected<ModelLeafKnown, base::JsonError> known;
    if (kind == "image") {
      known = as_known<ModelLeafKnown>(decode_leaf_record<Image>(object, where, decode_image));
    } else if (kind == "state") {
      known = as_known<ModelLeafKnown>(decode_leaf_record<StateWire>(object, where, decode_state_wire));
    } else if (kind == "text") {
      known = as_known<ModelLeafKnown>(decode_leaf_record<Text>(object, where, decode_text));
    } else if (kind == "custom") {
      known = as_known<ModelLeafKnown>(decode_leaf_record<Custom>(object, where, decode_custom));
    } else {
      // Kinds are compared exactly, so "Image" also ends up here and is kept, not refused.
      return Leaf(Unrecognized{kind, object});
    }
    if (!known) return std::unexpected(known.error());
    return Leaf(std::move(*known));
  }

  static void write_leaf(base::JsonWriter& w, const Leaf& leaf) {
    if (const auto* u = std::get_if<Unrecognized>(&leaf)) {
      w.value(u->object);
      return;
    }
    const auto& known = std::get<ModelLeafKnown>(leaf);
    if (const auto* l = std::get_if<Image>(&known)) write_image(w, *l);
    if (const auto* l = std::get_if<StateWire>(&known)) write_state_wire(w, *l);
    if (const auto* l = std::get_if<Text>(&known)) write_text(w, *l);
    if (const auto* l = std::get_if<Custom>(&known)) write_custom(w, *l);
  }
};

// Shared by the in-memory and the text decoder, so a misplaced scalar gets the same wording on
// both paths.
template <typename Side>
std::string node_expecting() {
  return "a " + std::string(Side::kTreeName) + " leaf, a dict of nodes, or a tuple (array) of nodes";
}

// A node held in memory: every failure is located at `where`, the tree
// object read from the text that holds it.
template <typename Side>
std::expected<TreeNode<typename Side::Leaf>, base::JsonError> decode_node_value(const base::JsonValue& v,
                                                                                const base::JsonError& where) {
  using Node = TreeNode<typename Side::Leaf>;
  // Copies `where` and swaps only the message, which keeps the location of the enclosing tree
  // object.
  auto fail = [&](std::string message) {
    base::JsonError e = where;
    e.message = std::move(message);
    return std::unexpected(std::move(e));
  };
  if (const auto* members = v.if_object()) {
    // Tested before the members are treated as children, so an object with a "type" member is
    // never a dict. A "type" that is not a string is refused rather than taken for a child of that
    // name.
    if (const auto* type = v.find("type")) {
      if (type->if_string() == nullptr) {
        return fail("the reserved key \"type\" may not name a dict child (" + std::string(Side::kTreeName) + " tree)");
      }
      auto leaf = Side::decode_leaf(*type->if_string(), v, where);
      if (!leaf) return std::unexpected(leaf.error());
      return Node{std::move(*leaf)};
    }
    typename Node::Dict dict;
    // No sorting happens here: the dict takes over the order in which JsonValue keeps its members,
    // which is byte order of the names. That order also decides which failure is reported: in
    // {"b": 1, "a": {"type": "state"}} it is the one of "a".
    for (const auto& m : *members) {
      // `where` goes down unchanged, so a fault in observation.a.b is still reported at
      // "observation".
      auto child = decode_node_value<Side>(m.value, where);
      if (!child) return std::unexpected(child.error());
      dict.push_back({m.name, std::move(*child)});
    }
    return Node{std::move(dict)};
  }
  if (const auto* elements = v.if_array()) {
    typename Node::Tuple tuple;
    for (const auto& e : *elements) {
      auto child = decode_node_value<Side>(e, where);
      if (!child) return std::unexpected(child.error());
      tuple.push_back(std::move(*child));
    }
    return Node{std::move(tuple)};
  }
  return fail(base::json_invalid_type(base::describe_json_value(v), node_expecting<Side>()));
}

// A node read from the text: objects whole, arrays element by element.
template <typename Side>
std::expected<TreeNode<typename Side::Leaf>, base::JsonError> decode_node_text(base::JsonSource& src) {
  using Node = TreeNode<typename Side::Leaf>;
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Object) {
    auto object = src.read_value();
    if (!object) return std::unexpected(object.error());
    // The object must be read to its end first, because "type" may be its last member. src.error
    // supplies only the location here; each failure below brings its own message.
    return decode_node_value<Side>(*object, src.error(""));
  }
  if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type(node_expecting<Side>()));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  typename Node::Tuple tuple;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Node{std::move(tuple)};
    // Arrays recurse on the text and so gain an index at each level: a bad second element is
    // located at observation[1]. An array inside an object has already gone to decode_node_value
    // and gets no index.
    auto child = decode_node_text<Side>(src);
    if (!child) return std::unexpected(child.error());
    tuple.push_back(std::move(*child));
  }
}

// Common shape for both documents, which differ only in key names and leaf types. decode_document
// returns it only after both members have been read.
template <typename Side>
struct DocumentParts {
  TreeNode<typename Side::Leaf> tree;
  ActionWire action;
};

// The top level: an object of the two members, or the array [tree, action].
template <typename Side>
std::expected<DocumentParts<Side>, base::JsonError> decode_document(std::string_view text, std::string_view tree_key,
                                                                     std::string_view action_key,
                                                                     std::string_view struct_name) {
  base::JsonReader r(text);
  DocumentParts<Side> parts;
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Object) {
    // The callback index and the seen flags follow this order, tree first. The members may come in
    // either order in the text, but {} is reported as lacking the tree.
    const std::string_view names[] = {tree_key, action_key};
    auto seen = read_record_members(r, names, nullptr, [&](std::size_t i) -> FieldResult {
      if (i == 0) {
        TAVREL_READ_FIELD(parts.tree, decode_node_text<Side>(r));
      } else {
        TAVREL_READ_FIELD(parts.action, decode_action_wire(r));
      }
      return {};
    });
    if (!seen) return std::unexpected(seen.error());
    if (!(*seen)[0]) return std::unexpected(r.error(base::json_missing_field(tree_key)));
    if (!(*seen)[1]) return std::unexpected(r.error(base::json_missing_field(action_key)));
  } else if (*token == base::JsonToken::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    const std::string expected = "struct " + std::string(struct_name) + " with 2 elements";
    // Unlike the list form of an action side, both elements are required here: [{}] fails with
    // length 1.
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (i < 2) return std::unexpected(r.error(base::json_invalid_length(i, expected)));
        break;
      }
      if (i == 0) {
        auto tree = decode_node_text<Side>(r);
        if (!tree) return std::unexpected(tree.error());
        parts.tree = std::move(*tree);
      } else if (i == 1) {
        auto action = decode_action_wire(r);
        if (!action) return std::unexpected(action.error());
        parts.action = std::move(*action);
      } else {
        return std::unexpected(r.error("trailing characters"));
      }
    }
  } else {
    return std::unexpected(r.invalid_type("struct " + std::string(struct_name)));
  }
  // The value is complete, but the text may go on. Without this call, a document followed by a
  // stray x would be accepted.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return parts;
}

// Dict members are written in stored order, so the text is canonical only if the dict keeps its
// byte order. The last branch may dereference tuple() because the variant has no fourth
// alternative.
template <typename Side>
void write_node(base::JsonWriter& w, const TreeNode<typename Side::Leaf>& node) {
  if (const auto* leaf = node.leaf()) {
    Side::write_leaf(w, *leaf);
  } else if (const auto* dict = node.dict()) {
    w.begin_object();
    for (const auto& m : *dict) {
      w.key(m.name);
      write_node<Side>(w, m.node);
    }
    w.end_object();
  } else {
    w.begin_array();
    for (const auto& child : *node.tuple()) write_node<Side>(w, child);
    w.end_array();
  }
}

}  // namespace

// The two key names serve both for lookup and in the messages for unknown or missing members, and
// must match the keys that encode_env_tags writes.
std::expected<EnvTags, DecodeError> decode_env_tags(std::string_view text) {
  auto parts = decode_document<ObsTreeSide>(text, "observation", "action", "EnvTags");
  if (!parts) return std::unexpected(DecodeError::from(std::move(parts.error())));
  return EnvTags{std::move(parts->tree), std::move(parts->action)};
}

// The action part becomes `output` here; it is read by the same code and under the same rules as
// an environment's action.
std::expected<ModelSpec, DecodeError> decode_model_spec(std::string_view text) {
  auto parts = decode_document<InputTreeSide>(text, "input", "output", "ModelSpec");
  if (!parts) return std::unexpected(DecodeError::from(std::move(parts.error())));
  return ModelSpec{std::move(parts->tree), std::move(parts->action)};
}

// Writes the object form with the observation first, also for a document that was read as an
// array.
std::string encode_env_tags(const EnvTags& tags) {
  base::JsonWriter w;
  w.begin_object();
  w.key("observation");
  write_node<ObsTreeSide>(w, tags.observation);
  w.key("action");
  write_action_wire(w, tags.action);
  w.end_object();
  return w.take();
}

// The keys must stay the ones decode_model_spec looks for, or the written text could not be read
// back.
std::string encode_model_spec(const ModelSpec& spec) {
  base::JsonWriter w;
  w.begin_object();
  w.key("input");
  write_node<InputTreeSide>(w, spec.input);
  w.key("output");
  write_action_wire(w, spec.output);
  w.end_object();
  return w.take();
}

}  // namespace tavrel::adapters
