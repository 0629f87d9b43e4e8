// The Python class `Tensor` ("tavrel._tavrel.Tensor"): an immutable object
// owning one native tensor. No operation changes the tensor after the
// object is made; imports copy into fresh storage, exports share it
// read-only. Not subclassable, no instance dict or weak references, no
// access counter (nothing in it changes).
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/tensor.h"

namespace tavrel::python {

struct PyTensorObject {
  PyObject_HEAD
  spaces::Tensor tensor;
};

// The class's type object from its process-wide slot (built on first need).
PyResult<PyTypeObject*> tensor_type();

// Wraps a native tensor in a new instance (`py_tensor_new`).
PyResult<PyRef> py_tensor_new(spaces::Tensor tensor);

// The object as a Tensor (the class or a subtype), or TypeError
// "'{type}' object is not an instance of 'Tensor'" (`downcast_tensor`).
PyResult<PyTensorObject*> downcast_tensor(PyObject* object);

// The tensor of an object known to be a Tensor (an entry's receiver).
inline const spaces::Tensor& tensor_of(PyObject* self) { return reinterpret_cast<PyTensorObject*>(self)->tensor; }

// The type spec, assembled from the class's entries (tensor_class.cc).
PyType_Spec& tensor_type_spec();

}  // namespace tavrel::python
