// The module's sandbox functions: `sandbox_start_env` builds and runs a
// container for an environment source and says how to reach it,
// `sandbox_stop_env` stops and removes one, `sandbox_reap_orphans` removes
// those whose owning process is gone.
//
// Each converts its arguments with the interpreter lock held, then releases
// the lock for all sandbox work (image builds and container starts take
// long; other Python threads run meanwhile) and takes it back before it
// makes any Python object. None checks for Python signals: a Ctrl+C takes
// effect once the call has returned. Nothing is kept between calls.
#pragma once

#include <string_view>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The log target of the module's sandbox events.
inline constexpr std::string_view kSandboxFunctionsLogTarget = "_tavrel::sandbox";

// Adds the three functions in the order start, stop, reap.
PyResult<void> register_sandbox_functions(PyObject* module);

}  // namespace tavrel::python
