// Process-wide type objects of the module's classes.
//
// Each class's type object is built from its spec once per process, on the
// first need (adding it to a module, wrapping a value, checking an object),
// and never replaced or freed, so every module object and every instance
// shares it. Slots are filled under the interpreter lock.
#pragma once

#include <string_view>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The type in `slot`, built from `spec` when the slot is empty. A type the
// interpreter cannot build fails with RuntimeError "cannot create the type
// object of class {class_name}: {error}".
PyResult<PyTypeObject*> type_from_spec_once(PyObject*& slot, PyType_Spec& spec, std::string_view class_name);

// Frees an instance of a heap type without Python references of its own
// (the C++ members are destroyed by the caller first).
void free_heap_instance(PyObject* self);

}  // namespace tavrel::python
