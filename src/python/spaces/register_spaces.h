// Registration of the space classes and spec functions on the module.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// Adds SpaceSpec, EnvContract, Space, Tensor, then the eight spec
// functions, each through the add step; stops at the first failure.
PyResult<void> register_spaces(PyObject* module);

}  // namespace tavrel::python
