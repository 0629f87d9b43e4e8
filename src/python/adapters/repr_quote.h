// Quoting a text the way the module's representations show it: between
// double quotes, with `"` and `\` escaped, tab, carriage return, line feed
// and NUL as \t, \r, \n and \0, and every other character that does not
// print as itself as \u{hex} (lower case). A character prints as itself when
// the interpreter calls it printable (str.isprintable) and it is not a
// combining mark (category Mn or Me), so "é" stays and U+0301 is escaped.
#pragma once

#include <string>
#include <string_view>

#include "python/core/py_error.h"

namespace tavrel::python {

// Needs the lock (the character categories are the interpreter's). `text` is
// UTF-8; bytes that are not are read as U+FFFD.
PyResult<std::string> repr_quote(std::string_view text);

}  // namespace tavrel::python
