// The indented JSON layout of the files people read: two spaces per level,
// one member or element per line, ": " between a name and its value, the
// closing bracket on its own line at the indentation of its opening line,
// and no newline after the last one. Empty arrays and objects stay "[]" and
// "{}". Strings and numbers are written as the compact writer writes them;
// objects in the byte order of their names, as a JsonValue holds them.
#pragma once

#include <string>

#include "base/json_value.h"

namespace tavrel::base {

std::string write_json_indented(const JsonValue& v);

}  // namespace tavrel::base
