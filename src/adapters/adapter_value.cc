/*
 * Renders a Value as diagnostic text and gives the phrase for each kind. value_debug_text starts
 * an empty string and passes it by reference through append_value_debug, which visits the variant;
 * the List and Map branches call back into it for their children, so one buffer collects the whole
 * tree, with recursion as deep as the nesting.
 */
#include "adapters/adapter_value.h"

#include "base/debug_quote.h"
#include "base/float_text.h"

namespace tavrel::adapters {

std::string_view value_kind_word(ValueKind kind) {
  switch (kind) {
    case ValueKind::Tensor: return "a tensor";
    case ValueKind::Text: return "text";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Number: return "a number";
    case ValueKind::List: return "a list";
    case ValueKind::Map: return "a map";
  }
  // Reached only for a value outside the enumerators; having no default label lets a compiler warn
  // when a new kind has no case.
  return "a value";
}

namespace {

void append_value_debug(std::string& out, const Value& value);

struct ValueDebugWriter {
  std::string& out;

  void operator()(const spaces::Tensor& t) const {
    out += "Tensor(";
    out += spaces::debug_render(t);
    out += ')';
  }
  void operator()(const Value::Text& t) const {
    out += "Text(";
    base::append_debug_quoted(out, t.text);
    out += ')';
  }
  void operator()(const Value::Bytes& b) const {
    out += "Bytes([";
    for (std::size_t i = 0; i < b.bytes.size(); ++i) {
      if (i > 0) out += ", ";
      // std::byte has no implicit conversion to an integer, so the cast is what makes it
      // printable: byte 255 becomes "255".
      out += std::to_string(static_cast<unsigned>(b.bytes[i]));
    }
    out += "])";
  }
  void operator()(const Value::Number& n) const {
    out += "Number(";
    out += base::format_float_debug(n.value);
    out += ')';
  }
  void operator()(const Value::List& l) const {
    out += "List([";
    for (std::size_t i = 0; i < l.items.size(); ++i) {
      if (i > 0) out += ", ";
      append_value_debug(out, l.items[i]);
    }
    out += "])";
  }
  void operator()(const Value::Map& m) const {
    out += "Map({";
    bool first = true;
    for (const auto& [key, member] : m.members) {
      if (!first) out += ", ";
      first = false;
      base::append_debug_quoted(out, key);
      out += ": ";
      append_value_debug(out, member);
    }
    out += "})";
  }
};

void append_value_debug(std::string& out, const Value& value) {
  std::visit(ValueDebugWriter{out}, value.node());
}

}  // namespace

std::string value_debug_text(const Value& value) {
  std::string out;
  append_value_debug(out, value);
  return out;
}

}  // namespace tavrel::adapters
