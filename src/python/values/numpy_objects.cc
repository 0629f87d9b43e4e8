#include "python/values/numpy_objects.h"

#include <array>
#include <cstddef>

#include "python/core/py_attr.h"
#include "python/values/dtype_names.h"

namespace tavrel::python {
namespace {

// Slots 0 to 12 hold the dtypes by code, the last one the ndarray type.
constexpr std::size_t kNdarraySlot = 13;

// The objects of one NumPy module. The module and every object looked up
// keep one reference each for the process: a module replaced under the
// name may belong to an interpreter that is gone, where releasing them
// would not be safe, and the reference on the module keeps its address
// from naming another one.
struct NumpyObjects {
  PyObject* module = nullptr;
  std::array<PyObject*, kNdarraySlot + 1> slots{};
};

// The one table of the process (each cached_object instance would
// otherwise keep a table and a module reference of its own).
NumpyObjects& numpy_objects() {
  static NumpyObjects objects;
  return objects;
}

// The slot's object of `numpy`, made by `make` (a new reference, or null
// with the error set) when absent.
template <class Make>
PyObject* cached_object(PyObject* numpy, std::size_t slot, Make make) {
  NumpyObjects& objects = numpy_objects();
  if (objects.module != numpy) {
    objects = NumpyObjects{Py_NewRef(numpy), {}};
  }
  if (PyObject* found = objects.slots[slot]) return found;
  PyObject* made = make();
  if (made == nullptr) return nullptr;
  // Making it may have run Python code that switched modules: the object
  // is then kept without a slot.
  if (objects.module == numpy && objects.slots[slot] == nullptr) objects.slots[slot] = made;
  return made;
}

}  // namespace

PyObject* numpy_dtype_object(PyObject* numpy, spaces::DType dtype) {
  const spaces::DType leaf = leaf_dtype(dtype);
  return cached_object(numpy, static_cast<std::size_t>(leaf), [&]() -> PyObject* {
    PyObject* name = dtype_name_object(leaf);
    if (name == nullptr) return nullptr;
    auto made = call_method(numpy, interned<"dtype">(), {name});
    return made ? made->release() : nullptr;
  });
}

PyObject* numpy_ndarray_type(PyObject* numpy) {
  return cached_object(numpy, kNdarraySlot, [&]() -> PyObject* {
    PyObject* name = interned<"ndarray">();
    if (name == nullptr) return PyErr_NoMemory();
    return PyObject_GetAttr(numpy, name);
  });
}

}  // namespace tavrel::python
