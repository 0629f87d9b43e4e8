// PyModel.serve: serves a Python model over the model service in the
// foreground, blocking the calling thread until the server stops.
//
// Each call builds a fresh engine from the model, so two threads may serve
// one PyModel on two addresses at once, each with its own routes. The
// interpreter lock is released for the whole run; nothing runs beside the
// blocked thread (no tick, no signal check), so only a remote Shutdown the
// options allow, the idle timeout or a server failure ends it.
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

// The method entry "serve($self, address, options=None)" (METH_FASTCALL |
// METH_KEYWORDS), taking the model shared for the whole call.
PyObject* py_model_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavrel::python
