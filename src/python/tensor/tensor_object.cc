/*
 * Creates the Python type on first need, wraps native tensors in instances of it and checks
 * objects against it.
 */
#include "python/tensor/tensor_object.h"

#include <new>
#include <utility>

#include "python/core/class_slot.h"
#include "python/core/instance_check.h"

namespace tavrel::python {

PyResult<PyTypeObject*> tensor_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, tensor_type_spec(), "Tensor");
}

PyResult<PyRef> py_tensor_new(spaces::Tensor tensor) {
  auto type = tensor_type();
  if (!type) return py_error();
  // Allocates directly, without going through tensor_new, and returns zeroed memory in which the
  // tensor is not yet an object; deallocating before the placement new would destroy a tensor
  // never built.
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  // Moving a tensor does not throw, so an allocated object always holds one.
  new (&reinterpret_cast<PyTensorObject*>(object)->tensor) spaces::Tensor(std::move(tensor));
  return PyRef::steal(object);
}

PyResult<PyTensorObject*> downcast_tensor(PyObject* object) {
  auto type = tensor_type();
  if (!type) return py_error();
  if (!PyObject_TypeCheck(object, *type)) return raise_not_an_instance(object, "Tensor");
  return reinterpret_cast<PyTensorObject*>(object);
}

}  // namespace tavrel::python
