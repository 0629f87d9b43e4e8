#include "python/values/normalize_py_value.h"

#include "python/core/py_attr.h"

namespace tavrel::python {

PyResult<PyRef> normalize_py_value(PyObject* object) {
  // The exact built-in scalars, str and containers have none of the three
  // methods; skipping the lookups keeps per-element walks cheap.
  if (PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyBool_Check(object) ||
      PyUnicode_CheckExact(object) || PyList_CheckExact(object) || PyTuple_CheckExact(object) ||
      PyDict_CheckExact(object) || object == Py_None) {
    return PyRef::borrow(object);
  }
  for (PyObject* name : {interned<"_asdict">(), interned<"tolist">(), interned<"item">()}) {
    auto method = lookup_attr(object, name);
    if (!method) return py_error();
    if (*method) {
      PyObject* result = PyObject_CallNoArgs(method->get());
      if (result == nullptr) return py_error();
      return PyRef::steal(result);
    }
  }
  return PyRef::borrow(object);
}

}  // namespace tavrel::python
