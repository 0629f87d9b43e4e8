// Adds ServeOptions, PyEnvServer and PyVectorEnvServer to the module, in
// that order.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<void> register_server_classes(PyObject* module);

}  // namespace tavrel::python
