// ValueTree: one space value (an observation or an action) in memory.
//
// Only a Box value is a tensor; the other leaf kinds keep plain numbers,
// flags or text, and Dict and Tuple nest further values. A value owns its
// contents (a tensor shares its storage, which is immutable). Which kind of
// value fits which spec is decided by the value check, not by this type: a
// ValueTree of any kind may stand anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "spaces/tensor.h"

namespace tavrel::spaces {

class ValueTree;

// The seven kinds of value, in the order of the variant alternatives.
enum class ValueKind : std::uint8_t {
  Tensor,
  Discrete,
  MultiBinary,
  MultiDiscrete,
  Text,
  Dict,
  Tuple,
};

// The members of a Dict value. std::less on std::string compares through
// char_traits<char>, which orders as unsigned bytes: the map iterates in
// ascending byte order of the keys, whatever the signedness of char.
// Transparent, so members can be found by string_view.
using ValueDict = std::map<std::string, ValueTree, std::less<>>;

// The members of a Tuple value, in index order.
using ValueList = std::vector<ValueTree>;

class ValueTree {
 public:
  // Distinct wrapper types, so that the variant can tell a Discrete from a
  // MultiDiscrete element list and a Tuple from a list of integers.
  struct Discrete {
    std::int64_t value = 0;
  };
  // One byte per element in C order of the space's shape; the bytes are
  // carried as they are (not normalised to 0 and 1), and the value check
  // refuses any but 0 and 1.
  struct MultiBinary {
    std::vector<std::uint8_t> flags;
  };
  // One integer per element in C order of the space's shape.
  struct MultiDiscrete {
    std::vector<std::int64_t> values;
  };
  // UTF-8 text.
  struct Text {
    std::string text;
  };
  struct Dict {
    ValueDict members;
  };
  struct Tuple {
    ValueList members;
  };

  using Node = std::variant<Tensor, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple>;

  // ---- Construction ---------------------------------------------------------
  static ValueTree tensor(Tensor tensor) { return ValueTree(Node(std::move(tensor))); }
  static ValueTree discrete(std::int64_t value) { return ValueTree(Node(Discrete{value})); }
  static ValueTree multi_binary(std::vector<std::uint8_t> flags) {
    return ValueTree(Node(MultiBinary{std::move(flags)}));
  }
  static ValueTree multi_discrete(std::vector<std::int64_t> values) {
    return ValueTree(Node(MultiDiscrete{std::move(values)}));
  }
  static ValueTree text(std::string text) { return ValueTree(Node(Text{std::move(text)})); }
  static ValueTree dict(ValueDict members) { return ValueTree(Node(Dict{std::move(members)})); }
  static ValueTree tuple(ValueList members) { return ValueTree(Node(Tuple{std::move(members)})); }

  explicit ValueTree(Node node) : node_(std::move(node)) {}

  // ---- Inspection -----------------------------------------------------------
  ValueKind kind() const { return static_cast<ValueKind>(node_.index()); }

  // The payload of the named kind, or nullptr when the value is of another
  // kind. The mutable forms let owners move contents out.
  const Tensor* as_tensor() const { return std::get_if<Tensor>(&node_); }
  Tensor* as_tensor() { return std::get_if<Tensor>(&node_); }
  const std::int64_t* as_discrete() const { return payload<Discrete>(&Discrete::value); }
  std::int64_t* as_discrete() { return payload<Discrete>(&Discrete::value); }
  const std::vector<std::uint8_t>* as_multi_binary() const {
    return payload<MultiBinary>(&MultiBinary::flags);
  }
  std::vector<std::uint8_t>* as_multi_binary() { return payload<MultiBinary>(&MultiBinary::flags); }
  const std::vector<std::int64_t>* as_multi_discrete() const {
    return payload<MultiDiscrete>(&MultiDiscrete::values);
  }
  std::vector<std::int64_t>* as_multi_discrete() {
    return payload<MultiDiscrete>(&MultiDiscrete::values);
  }
  const std::string* as_text() const { return payload<Text>(&Text::text); }
  std::string* as_text() { return payload<Text>(&Text::text); }
  const ValueDict* as_dict() const { return payload<Dict>(&Dict::members); }
  ValueDict* as_dict() { return payload<Dict>(&Dict::members); }
  const ValueList* as_tuple() const { return payload<Tuple>(&Tuple::members); }
  ValueList* as_tuple() { return payload<Tuple>(&Tuple::members); }

  // The underlying variant, for std::visit.
  const Node& node() const { return node_; }
  Node& node() { return node_; }

 private:
  template <class Alt, class Field>
  const Field* payload(Field Alt::*field) const {
    const Alt* alt = std::get_if<Alt>(&node_);
    return alt ? &(alt->*field) : nullptr;
  }
  template <class Alt, class Field>
  Field* payload(Field Alt::*field) {
    Alt* alt = std::get_if<Alt>(&node_);
    return alt ? &(alt->*field) : nullptr;
  }

  Node node_;
};

// kind() reads the variant index as a ValueKind; keep the two orders equal.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueKind::Discrete),
                                                        ValueTree::Node>,
                             ValueTree::Discrete>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueKind::Tuple),
                                                        ValueTree::Node>,
                             ValueTree::Tuple>);

}  // namespace tavrel::spaces
