// The traceback of a Python exception as text, in the form the interpreter
// prints it, for the logs of a process that runs Python code for remote
// callers: they see only the exception's one-line text, so the file, line
// and function of each frame must reach the log on this side.
#pragma once

#include <cstddef>
#include <string>

#include "python/core/python_api.h"

namespace tavrel::python {

// At most this many frames are listed, the ones nearest the raise; a
// deeper traceback (a runaway recursion) says how many it leaves out.
inline constexpr std::size_t kTracebackFrameLimit = 64;

// "Traceback (most recent call last):", one line per frame of the
// exception's own traceback, outermost first,
//   File "{co_filename}", line {tb_lineno}, in {co_name}
// then exception_text(exception) ("ValueError: bad action"). Without a
// traceback only that last line. Needs the lock; `exception` is an
// instance. Never raises: a frame whose parts cannot be read shows "?" in
// their place, and the error indicator is left as it was found.
std::string traceback_text(PyObject* exception);

}  // namespace tavrel::python
