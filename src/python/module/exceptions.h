// The module's three exception classes, each created once per process on
// first need and never replaced, so every module object (a re-import
// included) and every raiser sees the same classes:
//   TavrelException       "_tavrel.TavrelException", base RuntimeError
//   ProtocolException     "_tavrel.ProtocolException", base TavrelException
//   EnvironmentException  "_tavrel.EnvironmentException", base TavrelException
// A class the interpreter cannot create fails with an error whose text
// begins "Failed to initialize new exception type.".
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// Borrowed references from the process-wide slots. Need the lock.
PyResult<PyObject*> tavrel_exception();
PyResult<PyObject*> protocol_exception();
PyResult<PyObject*> environment_exception();

}  // namespace tavrel::python
