// The NumPy objects the value codecs hand to NumPy on every value: the
// dtype of each element type and the `ndarray` type, looked up once for
// each NumPy module rather than named again by text on every call.
#pragma once

#include "python/core/python_api.h"
#include "spaces/dtype.h"

namespace tavrel::python {

// numpy.dtype(dtype_numpy_name(dtype)) of this NumPy module (the one
// import_numpy_or_none gave), borrowed: made on first use and kept for
// good. Null with the error set when NumPy refuses. Needs the lock.
PyObject* numpy_dtype_object(PyObject* numpy, spaces::DType dtype);

// numpy.ndarray of this module, borrowed and kept the same way.
PyObject* numpy_ndarray_type(PyObject* numpy);

}  // namespace tavrel::python
