// The Python classes `PyEnvServer` and `PyVectorEnvServer`: one body, two
// type objects, differing only in how the environment is wrapped.
//
// A server object is built bound (the listener's port is known before it
// serves, but nothing is accepted until it does) and serves at most once,
// in the foreground (serve) or on a background thread (start, wait,
// shutdown). Its state sits behind a mutex held only for short steps,
// never while serving, joining, sleeping or closing; every method may be
// called from several Python threads at once.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<PyTypeObject*> py_env_server_type();
PyResult<PyTypeObject*> py_vector_env_server_type();

}  // namespace tavrel::python
