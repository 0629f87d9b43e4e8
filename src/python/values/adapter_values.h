// Adapter values across the Python boundary: the conversions through which
// plan application, custom transforms and the model wrapper hand a tree of
// adapters::Value to Python and take one back.
//
// They know the six kinds of value and nothing of spaces or plans. A Tensor
// crosses either way without copying its elements: the Value and the Python
// object share one storage; so does a C-contiguous NumPy array on its way in.
#pragma once

#include <string_view>

#include "adapters/adapter_value.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

inline constexpr std::string_view kUnsupportedAdapterValueText =
    "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict";

// The object's kind decides, first match: Tensor; str (UTF-8, the
// interpreter's UnicodeEncodeError for a lone surrogate); bytes (copied);
// exactly bool (1.0 or 0.0); int or float, subclasses included, through the
// interpreter's float conversion (OverflowError for an int out of range);
// dict with str keys (the instance-check TypeError naming str otherwise),
// each key converted before its value; list; tuple; an object with the
// buffer protocol or `__array__` (a NumPy array) as the tensor of its
// elements (tensor_from_array_like: shared when C-contiguous, its
// TypeError for an element type without a DType); anything else TypeError
// kUnsupportedAdapterValueText. The first failure anywhere ends the whole
// conversion with that error. Nesting counts against the interpreter's
// recursion limit, so a list that holds itself is a RecursionError.
PyResult<adapters::Value> py_to_adapter_value(PyObject* object);

// A new Python object: Tensor, str, bytes, float, list, or dict filled in
// key order.
PyResult<PyRef> adapter_value_to_py(const adapters::Value& value);

}  // namespace tavrel::python
