// How many steps a chunk a model returned holds, told from the object alone.
#pragma once

#include <cstdint>
#include <optional>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// First rule that applies: item 0 of a `shape` attribute, when it converts
// to an unsigned integer (an array or a Tensor); for a dict, the leading
// length of its first value (an empty dict has none); the len() of a list
// or tuple; otherwise none. A failing `shape` lookup or conversion counts as
// no shape and is cleared. Needs the lock; fails only with RecursionError
// for dicts nested past the interpreter's limit.
PyResult<std::optional<std::uint64_t>> leading_length(PyObject* chunk);

}  // namespace tavrel::python
