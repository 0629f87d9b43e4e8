// The adapter constants of the module: metadata keys, the standard role
// names, the rotation widths, the image layouts and the describe schema
// version.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// Adds, each through the add step: the 23 text constants, ROTATION_DIMS (a
// dict in ascending name order), IMAGE_LAYOUTS (["hwc", "chw"]) and
// DESCRIBE_SCHEMA_VERSION (int). Stops at the first failure.
PyResult<void> add_adapter_constants(PyObject* module);

}  // namespace tavrel::python
