// Value: the one value type of plan application, and the observation map.
//
// An observation map holds one Value per top-level observation key, the
// assembled model input is a Value tree in the shape of the model's input
// tree, and a model action arrives as a Value. A tensor is held as the
// spaces::Tensor itself (shared storage, signed shape), never copied into a
// byte form to enter a Value. A Value owns its payload; copies of a tensor
// share its storage, which is immutable, so Values may be read from any
// number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spaces/bytes.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {

class Value;

using ValueList = std::vector<Value>;
// Keys unique, iterated in ascending byte order (std::string compares as
// unsigned bytes). Transparent, so lookups take a string_view.
using ValueMap = std::map<std::string, Value, std::less<>>;

// The six variants, in the order of the alternatives of Value::Node.
enum class ValueKind : std::uint8_t { Tensor, Text, Bytes, Number, List, Map };

class Value {
 public:
  struct Text {
    std::string text;  // UTF-8
  };
  struct Bytes {
    spaces::Bytes bytes;
  };
  struct Number {
    double value = 0;
  };
  struct List {
    ValueList items;
  };
  struct Map {
    ValueMap members;
  };
  using Node = std::variant<spaces::Tensor, Text, Bytes, Number, List, Map>;

  static Value tensor(spaces::Tensor tensor) { return Value(Node(std::move(tensor))); }
  static Value text(std::string text) { return Value(Node(Text{std::move(text)})); }
  static Value bytes(spaces::Bytes bytes) { return Value(Node(Bytes{std::move(bytes)})); }
  static Value number(double value) { return Value(Node(Number{value})); }
  static Value list(ValueList items) { return Value(Node(List{std::move(items)})); }
  static Value map(ValueMap members) { return Value(Node(Map{std::move(members)})); }

  explicit Value(Node node) : node_(std::move(node)) {}

  ValueKind kind() const { return static_cast<ValueKind>(node_.index()); }

  // The payload of the named variant, or nullptr for another variant.
  const spaces::Tensor* as_tensor() const { return std::get_if<spaces::Tensor>(&node_); }
  const std::string* as_text() const {
    const auto* p = std::get_if<Text>(&node_);
    return p ? &p->text : nullptr;
  }
  const spaces::Bytes* as_bytes() const {
    const auto* p = std::get_if<Bytes>(&node_);
    return p ? &p->bytes : nullptr;
  }
  const double* as_number() const {
    const auto* p = std::get_if<Number>(&node_);
    return p ? &p->value : nullptr;
  }
  const ValueList* as_list() const {
    const auto* p = std::get_if<List>(&node_);
    return p ? &p->items : nullptr;
  }
  const ValueMap* as_map() const {
    const auto* p = std::get_if<Map>(&node_);
    return p ? &p->members : nullptr;
  }

  const Node& node() const { return node_; }

  // Mutable forms, for code that builds a tree in place or moves a payload
  // out of it (payload placement, frame stacking).
  spaces::Tensor* as_tensor() { return std::get_if<spaces::Tensor>(&node_); }
  ValueList* as_list() {
    auto* p = std::get_if<List>(&node_);
    return p ? &p->items : nullptr;
  }
  ValueMap* as_map() {
    auto* p = std::get_if<Map>(&node_);
    return p ? &p->members : nullptr;
  }

 private:
  Node node_;
};

// What a message says was found: "a tensor", "text", "bytes", "a number",
// "a list", "a map".
std::string_view value_kind_word(ValueKind kind);

// The diagnostic form of a whole value: the variant name and the payload in
// parentheses. Number(1.5), Number(1.0), Text("a \"b\""), Bytes([1, 2]),
// List([Number(1.0), Text("x")]), Map({"a": Number(2.0)}), and Tensor(...)
// with the tensor's debug rendering. Numbers in the debug form, texts and
// keys through base::debug_quote.
std::string value_debug_text(const Value& value);

// The observation of one step, as plan application reads it: the top-level
// keys of a Dict observation, or the whole observation under
// kWholeObservationKey. Read-only for every adapter operation.
using ObservationMap = ValueMap;

// The reserved key under which a non-Dict observation stands.
inline constexpr std::string_view kWholeObservationKey = "<obs>";

}  // namespace tavrel::adapters
