// The Python class PyModelClient ("tavrel._tavrel.PyModelClient"): one route
// of a remote model server, driven one observation at a time.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<PyTypeObject*> py_model_client_type();

}  // namespace tavrel::python
