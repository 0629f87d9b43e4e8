// Adds the environment client classes to the module, in registration order.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// PyEnvClient, then PyVectorEnvClient.
PyResult<void> register_client_classes(PyObject* module);

}  // namespace tavrel::python
