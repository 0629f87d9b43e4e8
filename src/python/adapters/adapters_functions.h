// The adapters doors of the module: the adapter constants, the classes
// Advisory and AdapterPlan, and the functions adapters_resolve,
// adapters_join_check, adapters_spec_normalize and
// describe_envelope_normalize. All of them run on the calling thread under
// the interpreter lock and never wait.
#pragma once

#include <span>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The four function definitions, in registration order.
std::span<PyMethodDef> adapters_function_definitions();

// Adds the constants (add_adapter_constants), Advisory, AdapterPlan and the
// four functions, in this order, each through the add step; stops at the
// first failure.
PyResult<void> register_adapters(PyObject* module);

}  // namespace tavrel::python
