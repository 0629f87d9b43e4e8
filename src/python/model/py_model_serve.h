// PyModel.serve: serves a Python model over the model service in the
// foreground, blocking the calling thread until the server stops.
//
// Each call builds a fresh engine from the model, so two threads may serve
// one PyModel on two addresses at once, each with its own routes. The
// interpreter lock is released for the whole run. A remote Shutdown the
// options allow, the idle timeout, a server failure or Ctrl+C ends it: the
// process's SIGINT goes to the serve while it runs; the first Ctrl+C asks
// for shutdown with the drain and the close each bounded by 5 s unless the
// options bound them, the second cuts the open calls and gives up a close
// still waiting for a model call in flight.
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

// The method entry "serve($self, address, options=None)" (METH_FASTCALL |
// METH_KEYWORDS), taking the model shared for the whole call.
PyObject* py_model_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavrel::python
