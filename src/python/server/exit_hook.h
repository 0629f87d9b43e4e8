// The module's one exit hook, registered with Python's atexit on the first
// need: a background server started, a viewer or a video writer built.
//
// With the interpreter lock released it asks every background server to
// shut down and joins its thread, finishes every video writer still
// recording and closes every viewer still open, so a script that simply
// ends still closes its environment, completes its MP4 files and restores
// the terminal.
#pragma once

#include "python/core/py_error.h"

namespace tavrel::python {

// Registers the hook once per process. Needs the interpreter lock.
PyResult<void> register_exit_hook();

}  // namespace tavrel::python
