// The Python class `Advisory` ("tavrel._tavrel.Advisory"): one non-fatal
// note of a join or a plan, a copy of its message and severity tier. Made
// only by this module; Python can neither instantiate nor subclass it.
#pragma once

#include <vector>

#include "adapters/advisory.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

struct PyAdvisoryObject {
  PyObject_HEAD
  adapters::Advisory advisory;
};

PyResult<PyTypeObject*> advisory_type();

// Wraps a copy of the note in a new instance (`py_advisory_new`).
PyResult<PyRef> py_advisory_new(adapters::Advisory advisory);

// A new list of new Advisory objects, in the given order.
PyResult<PyRef> advisory_list(const std::vector<adapters::Advisory>& advisories);

inline const adapters::Advisory& advisory_of(PyObject* self) {
  return reinterpret_cast<PyAdvisoryObject*>(self)->advisory;
}

PyType_Spec& advisory_type_spec();

}  // namespace tavrel::python
