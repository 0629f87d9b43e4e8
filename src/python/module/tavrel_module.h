// Start-up of the extension module `_tavrel` (imported as tavrel._tavrel).
//
// Multi-phase initialisation: PyInit__tavrel only hands the interpreter the
// static definition below (no per-module state, no method table, one exec
// slot); the exec step fills each new module object in the fixed order of
// tavrel_module_body. Exceptions and classes live in process-wide slots, so
// a re-imported module receives the same objects and only a new `__all__`.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The static module definition: name "_tavrel", docstring "", state size 0,
// slots {exec: tavrel_exec_module}.
PyModuleDef* tavrel_module_definition();

// The exec slot: TypeError for an object that is not a module, else runs
// tavrel_module_body. 0 on success; -1 with the error set.
int tavrel_exec_module(PyObject* module);

// Adds every registered name in registration order, each through the add
// step (module_add.h); stops at the first failure.
PyResult<void> tavrel_module_body(PyObject* module);

}  // namespace tavrel::python
