/*
 * Builds Python lists and tuples from 64-bit integers through one shared template. The two public
 * functions differ only in the constructor and the slot-filling macro they pass in.
 */
#include "python/core/py_int_list.h"

#include "python/core/python_api.h"

namespace tavrel::python {
namespace {

// A new list or tuple (by `make`) of the values, each stored by `store`.
template <class Make, class Store>
PyResult<PyRef> int64_sequence(std::span<const std::int64_t> values, Make make, Store store) {
  PyRef sequence = PyRef::steal(make(static_cast<Py_ssize_t>(values.size())));
  if (!sequence) return py_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(values[i]);
    // Returning here drops the half-filled sequence; its unfilled slots are still NULL, which list
    // and tuple deallocation accept.
    if (item == nullptr) return py_error();
    // The store macro takes over the item's reference, so there is no decref, and it ignores any
    // old slot value, which suits only a fresh sequence.
    store(sequence.get(), static_cast<Py_ssize_t>(i), item);
  }
  return sequence;
}

}  // namespace

PyResult<PyRef> int64_list(std::span<const std::int64_t> values) {
  return int64_sequence(values, PyList_New, [](PyObject* list, Py_ssize_t i, PyObject* item) {
    PyList_SET_ITEM(list, i, item);
  });
}

PyResult<PyRef> int64_tuple(std::span<const std::int64_t> values) {
  return int64_sequence(values, PyTuple_New, [](PyObject* tuple, Py_ssize_t i, PyObject* item) {
    PyTuple_SET_ITEM(tuple, i, item);
  });
}

}  // namespace tavrel::python
