// Python objects into space values: the encoder every value handed to the
// engine for a space passes through (actions sent by clients, observations
// of a served environment, `Space.contains`).
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::python {

// encode_py_value, then the value check from "$": a hard violation raises
// ValueError "{path}: {message}"; a soft one (a Box element outside its
// bounds, a Text outside its length limits or charset) passes unchanged.
PyResult<spaces::ValueTree> py_to_value(PyObject* value, const spaces::SpaceSpec& spec, bool native_values);

// The check py_to_value makes, on a value encoded some other way: the value
// itself, or the same ValueError.
PyResult<spaces::ValueTree> checked_value(spaces::ValueTree value, const spaces::SpaceSpec& spec);

// The value of `value` under `spec`, not checked against it. By kind:
//   Box            encode_array_leaf, shaped by the spec; ValueError
//                  "invalid box value: {tensor error}"
//   Discrete       normalised; a bool, else an integer (index protocol),
//                  else a float that must be finite and whole (ValueError
//                  "Discrete value must be an integer, got {x}"), saturated
//                  to 64 bits; the float conversion's own error otherwise
//   MultiBinary    one byte per element: a one-byte element as it is (the
//                  check refuses any but 0 and 1), a wider one as 0 or 1
//   MultiDiscrete  the elements of the spec's type as integers (floats
//                  truncated and saturated, NaN as 0)
//   Text           normalised, a str
//   Dict           normalised, a dict: the spec's keys (KeyError "missing
//                  dict key '{key}'"), others ignored
//   Tuple          a tuple or list (TypeError "Tuple space values must be a
//                  tuple or list") of exactly the spec's count (ValueError
//                  "Tuple space expected {n} items, got {m}")
//   no kind        ValueError "space spec is missing"
// Member errors pass through unchanged, without a path. NumPy is used for
// array-like kinds only when `native_values` is false.
PyResult<spaces::ValueTree> encode_py_value(PyObject* value, const spaces::SpaceSpec& spec, bool native_values);

}  // namespace tavrel::python
