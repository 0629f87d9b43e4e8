// Native tensors over objects that export the buffer protocol (a NumPy
// array, a memoryview, array.array) or convert through `__array__` (the
// array-likes of other frameworks): what the module takes wherever it wants
// an array and is given one that is not its own Tensor.
#pragma once

#include <optional>

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "spaces/dtype.h"
#include "spaces/tensor.h"

namespace tavrel::python {

// The element type a buffer's format names: one struct code, optionally
// behind a native or little-endian marker ("@", "=", "<"), whose item size
// is the type's: "?" Bool; "b" "h" "i" "l" "q" signed and "B" "H" "I" "L"
// "Q" unsigned integers by item size; "e" Float16, "f" Float32, "d"
// Float64. Nothing for anything else (big-endian, structured, object,
// complex) or on a big-endian host.
std::optional<spaces::DType> buffer_element_type(const Py_buffer& view);

// Whether the object exports a buffer or has `__array__` (a lookup that
// raises anything but AttributeError is raised).
PyResult<bool> is_array_like(PyObject* object);

// A tensor of the object's elements, its shape and element type read from
// the buffer (of the object itself, or of what its `__array__()` returns).
// A C-contiguous buffer is shared, not copied: the tensor keeps a view of
// it, released on whichever thread drops the tensor last; any other layout
// is copied in C order. Errors: the export's or `__array__`'s own;
// TypeError "array element format '{format}' has no tensor dtype" for
// elements of no DType; TypeError "'{type}' object is not an array" for an
// object with neither.
PyResult<spaces::Tensor> tensor_from_array_like(PyObject* object);

}  // namespace tavrel::python
