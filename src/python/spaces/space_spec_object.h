// The Python class `SpaceSpec` ("tavrel._tavrel.SpaceSpec"): an immutable
// object holding one space specification. Python cannot instantiate or
// subclass it; the spec functions, the gym conversion and the properties of
// other classes make its instances.
#pragma once

#include <optional>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

struct PySpaceSpecObject {
  PyObject_HEAD
  spaces::SpaceSpec spec;
};

PyResult<PyTypeObject*> space_spec_type();

// Wraps a spec in a new instance (`py_space_spec_new`).
PyResult<PyRef> py_space_spec_new(spaces::SpaceSpec spec);

// The object as a SpaceSpec (the class or a subtype), or TypeError
// "'{type}' object is not an instance of 'SpaceSpec'" (`downcast_space_spec`).
PyResult<PySpaceSpecObject*> downcast_space_spec(PyObject* object);

// A copy of the spec of a SpaceSpec, or of an object whose attribute `spec`
// is one (a Space); nothing otherwise. Never raises: a failing attribute
// read is cleared, and each caller words its own refusal.
std::optional<spaces::SpaceSpec> extract_space_spec(PyObject* object);

inline const spaces::SpaceSpec& space_spec_of(PyObject* self) {
  return reinterpret_cast<PySpaceSpecObject*>(self)->spec;
}

PyType_Spec& space_spec_type_spec();

}  // namespace tavrel::python
