// The atexit hook that closes the interpreter lock's exit gate (gil.h).
//
// Registered when the module is first executed, so that atexit, which runs
// its hooks last registered first, runs it after the hooks a script adds
// once it has imported the module (and after the module's own exit hook,
// server/exit_hook.h, registered on first need): the gate closes as late as
// atexit allows, right before the interpreter begins to end the threads
// that take its lock.
#pragma once

#include "python/core/py_error.h"

namespace tavrel::python {

// Registers the hook once per process. Needs the interpreter lock.
PyResult<void> register_exit_gate_hook();

}  // namespace tavrel::python
