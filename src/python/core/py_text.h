// Text between Python and C++: str to UTF-8 and back, type names.
#pragma once

#include <string>
#include <string_view>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The UTF-8 bytes of a str (an instance of str or a subclass); the
// interpreter's error for one holding lone surrogates.
PyResult<std::string_view> str_to_utf8(PyObject* text);

// A new str from UTF-8 bytes, undecodable bytes replaced by U+FFFD.
PyResult<PyRef> str_from_utf8(std::string_view text);

// The type's __qualname__ ("ValueError", "Outer.Inner"); "<unknown>" when
// it cannot be read (that error is cleared).
std::string type_qualified_name(PyTypeObject* type);

}  // namespace tavrel::python
