#include "python/core/py_attr.h"

#include <array>
#include <cstring>

#include "python/core/gil.h"

namespace tavrel::python {

PyResult<PyRef> lookup_attr(PyObject* object, PyObject* name) {
  if (name == nullptr) {
    PyErr_NoMemory();
    return py_error();
  }
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(object, name, &value) < 0) return py_error();
  return PyRef::steal(value);
}

PyResult<PyRef> call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> args) {
  if (name == nullptr) {
    PyErr_NoMemory();
    return py_error();
  }
  // Slot 0 is the receiver; three arguments are the most any caller passes.
  std::array<PyObject*, 4> vector{object, nullptr, nullptr, nullptr};
  std::size_t count = 1;
  for (PyObject* arg : args) vector[count++] = arg;
  PyObject* result = parking_on_exit([&] { return PyObject_VectorcallMethod(name, vector.data(), count, nullptr); });
  if (result == nullptr) return py_error();
  return PyRef::steal(result);
}

PyRef import_numpy_or_none() {
  // The module the last import gave, kept (one reference for the process)
  // to be recognised: while sys.modules still holds exactly it, a repeat
  // import would return it too, so it is taken from there without the
  // import machinery's locking and `__spec__` probing, most of what a
  // repeat import costs (every value conversion asks). The entry is read
  // from the dict itself: PyImport_GetModule would still probe
  // `__spec__._initializing`, raising and clearing an AttributeError each
  // time, to wait for a module another thread is importing, and this one
  // finished its import. Anything else under the name (None, a
  // replacement) goes through the import again.
  static PyObject* imported = nullptr;
  PyObject* name = interned<"numpy">();
  PyObject* modules = PyImport_GetModuleDict();
  if (imported != nullptr && name != nullptr && modules != nullptr && PyDict_CheckExact(modules)) {
    PyObject* found = PyDict_GetItemWithError(modules, name);
    if (found == imported) return PyRef::borrow(found);
    PyErr_Clear();
  }
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) {
    PyErr_Clear();
    return PyRef();
  }
  // A module replaced under the name stays referenced: it may belong to an
  // interpreter that is gone, where releasing it would not be safe.
  if (numpy != imported) imported = Py_NewRef(numpy);
  return PyRef::steal(numpy);
}

bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

PyResult<std::vector<std::byte>> tobytes_copy(PyObject* array) {
  auto bytes = call_method(array, interned<"tobytes">());
  if (!bytes) return py_error();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes->get(), &data, &size) != 0) return py_error();
  const auto* begin = reinterpret_cast<const std::byte*>(data);
  return std::vector<std::byte>(begin, begin + size);
}

}  // namespace tavrel::python
