/*
 * Makes SpaceSpec objects and gets specs back out of Python objects. downcast_space_spec returns
 * the given object itself, without a new reference, and raises TypeError on a mismatch, while
 * extract_space_spec copies the spec and reports a mismatch as an empty optional. Both test
 * against the class object that space_spec_type creates on first use.
 */
#include "python/spaces/space_spec_object.h"

#include <new>

#include "python/core/class_slot.h"
#include "python/core/instance_check.h"
#include "python/core/py_attr.h"

namespace tavrel::python {

PyResult<PyTypeObject*> space_spec_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, space_spec_type_spec(), "SpaceSpec");
}

PyResult<PyRef> py_space_spec_new(spaces::SpaceSpec spec) {
  auto type = space_spec_type();
  if (!type) return py_error();
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  new (&reinterpret_cast<PySpaceSpecObject*>(object)->spec) spaces::SpaceSpec(std::move(spec));
  return PyRef::steal(object);
}

PyResult<PySpaceSpecObject*> downcast_space_spec(PyObject* object) {
  auto type = space_spec_type();
  if (!type) return py_error();
  if (!PyObject_TypeCheck(object, *type)) return raise_not_an_instance(object, "SpaceSpec");
  return reinterpret_cast<PySpaceSpecObject*>(object);
}

std::optional<spaces::SpaceSpec> extract_space_spec(PyObject* object) {
  auto type = space_spec_type();
  if (!type) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (PyObject_TypeCheck(object, *type)) return space_spec_of(object);
  PyRef inner = PyRef::steal(PyObject_GetAttr(object, interned<"spec">()));
  if (!inner) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Looks one level deep only: the attribute must itself be a SpaceSpec. The spec is copied
  // because inner may hold the last reference and is dropped on return.
  if (PyObject_TypeCheck(inner.get(), *type)) return space_spec_of(inner.get());
  return std::nullopt;
}

}  // namespace tavrel::python
