// Adds PyViewer and PyVideoWriter to the module, in that order.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<void> register_viewer_classes(PyObject* module);

}  // namespace tavrel::python
