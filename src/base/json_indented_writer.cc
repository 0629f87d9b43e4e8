/*
 * Lays out a JsonValue by recursion, appending to a single string: containers are broken into
 * lines here, while scalars go to the compact writer. The depth passed down counts open containers
 * and sets the indentation.
 */
#include "base/json_indented_writer.h"

#include "base/json_writer.h"

namespace tavrel::base {

namespace {

void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

void append_json_indented(std::string& out, const JsonValue& v, std::size_t depth) {
  if (const auto* array = v.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      append_indent(out, depth + 1);
      append_json_indented(out, (*array)[i], depth + 1);
      // The comma goes after each element but the last, since JSON allows no trailing one.
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    append_indent(out, depth);
    out.push_back(']');
    return;
  }
  if (const auto* object = v.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < object->size(); ++i) {
      append_indent(out, depth + 1);
      append_json_string(out, (*object)[i].name);
      out += ": ";
      append_json_indented(out, (*object)[i].value, depth + 1);
      out += i + 1 < object->size() ? ",\n" : "\n";
    }
    // Back at the container's own depth, so the bracket lines up with the line that opened it.
    append_indent(out, depth);
    out.push_back('}');
    return;
  }
  out += write_json(v);
}

}  // namespace

std::string write_json_indented(const JsonValue& v) {
  std::string out;
  append_json_indented(out, v, 0);
  return out;
}

}  // namespace tavrel::base
