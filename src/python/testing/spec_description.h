// Test-side descriptions of specs and values, so that Python tests can state
// a case as plain objects before the space classes exist:
//   spec   {"kind": "box", "shape": [2, 3], "dtype": "float32", "low": 0.0,
//          "high": 1.0} (bounds unbounded without low/high, none with
//          "bounds": None), {"kind":
//          "discrete", "n": 5, "start": 0}, {"kind": "multi_binary", "shape":
//          [4], "dtype": "int8"}, {"kind": "multi_discrete", "nvec": [3, 4]}
//          (optionally "start": [1, -2]),
//          {"kind": "text", "min_length": 1, "max_length": 3, "charset": ""},
//          {"kind": "dict", "spaces": {"b": ..., "a": ...}} (keys kept in the
//          given order), {"kind": "tuple", "spaces": [...]}, {"kind": None};
//          "dtype" absent or None is Unspecified. The record is built as
//          given, never validated, so tests can reach specs that validation
//          would refuse.
//   value  ("box", Tensor) sharing the Tensor's storage, ("discrete", int),
//          ("multi_binary", bytes), ("multi_discrete", [int]), ("text", str),
//          ("dict", {key: value}), ("tuple", [value]).
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::python::testing {

PyResult<spaces::SpaceSpec> spec_from_description(PyObject* description);
PyResult<spaces::ValueTree> value_from_description(PyObject* description);
PyResult<PyRef> value_to_description(const spaces::ValueTree& value);

}  // namespace tavrel::python::testing
