// `run_cli(args)`: the `tavrel` command line run inside the Python process,
// printing on Python's own `sys.stdout` and `sys.stderr`.
//
// `args` are the words after the program name, a sequence of str handed on
// unchanged (surrogate escapes, as the interpreter decodes an argument that
// is not UTF-8, go back to the bytes they stand for). Each call builds its
// own runtime and writers and releases the interpreter lock while the
// command runs, so other Python threads go on and several calls may run at
// once. The result is the command line's exit status as an int, 130 when
// Ctrl+C ended the command (the wait looks at signals every 100 ms and
// cancels the command); RuntimeError only when the final report itself
// could not be written (or no runtime could be built).
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

// The method definition registered in the module.
PyMethodDef* run_cli_definition();

// Whether `stream.isatty()` answers true: the bool True, or a NumPy boolean
// that is true. A missing method, a raised exception (cleared) or any other
// answer, a truthy int included, is false. Needs the lock.
bool stream_is_terminal(PyObject* stream);

}  // namespace tavrel::python
