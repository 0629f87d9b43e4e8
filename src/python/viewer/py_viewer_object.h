// The Python class `PyViewer`: the debug viewer (terminal and local HTTP
// page) fed one frame and one HUD record per step and polled for the user's
// quit, skip and camera choices.
//
// The object holds its viewer behind one lock until close() or its own
// release; every method keeps the interpreter lock and holds the viewer lock
// only around one short viewer call. After close() each method gives its
// neutral answer. The viewer's own threads never call Python and never take
// this lock.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<PyTypeObject*> py_viewer_type();

}  // namespace tavrel::python
