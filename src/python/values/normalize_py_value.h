// The one normalisation step every reader of Python values applies first:
// a named tuple is read as its `_asdict()`, a NumPy array or another
// library's tensor as its `tolist()`, a NumPy scalar as its `item()`.
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// A new reference to what is read in place of `object`: the result of
// calling its `_asdict`, else its `tolist`, else its `item` (the first of
// those attributes it has), else the object itself. Only that one step; the
// result is not normalised again. An attribute is absent when its lookup
// raises AttributeError; any other lookup error, and an error of the call,
// is returned. Needs the lock.
PyResult<PyRef> normalize_py_value(PyObject* object);

}  // namespace tavrel::python
