// Failure values of code that talks to the interpreter.
//
// A `PyErrorSet` says "the Python error indicator is set and explains the
// failure"; whoever receives one passes it on until an entry returns its
// failure marker (NULL or -1) to the interpreter.
#pragma once

#include <expected>
#include <string_view>

#include "python/core/python_api.h"

namespace tavrel::python {

struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

// The failure value of a function whose error indicator is already set.
inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

// Sets `type` with `message` (UTF-8, undecodable bytes replaced) and gives the failure value.
std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message);

}  // namespace tavrel::python
