// The Python classes PyEnvClient and PyVectorEnvClient
// ("tavrel._tavrel.PyEnvClient", "tavrel._tavrel.PyVectorEnvClient").
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<PyTypeObject*> py_env_client_type();
PyResult<PyTypeObject*> py_vector_env_client_type();

}  // namespace tavrel::python
