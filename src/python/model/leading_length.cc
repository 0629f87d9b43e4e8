/*
 * Asks the object's shape first and falls back to container types, descending through nested dicts
 * by their first value until something has a length. Failures while reading the shape are cleared,
 * so that the fallbacks start without a pending error.
 */
#include "python/model/leading_length.h"

#include "python/core/py_attr.h"
#include "python/core/py_ref.h"
#include "python/core/recursion_guard.h"

namespace tavrel::python {
namespace {

std::optional<std::uint64_t> shape_leading_length(PyObject* chunk) {
  auto shape = lookup_attr(chunk, interned<"shape">());
  if (!shape || !*shape) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A zero-dimensional array has the shape (), so item 0 raises IndexError and counts as no shape.
  PyRef first = PyRef::steal(PySequence_GetItem(shape->get(), 0));
  if (!first) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(first.get()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long length = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a legal result, so only a pending error marks a failure, such as a
  // negative or too large number.
  if (length == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

}  // namespace

PyResult<std::optional<std::uint64_t>> leading_length(PyObject* chunk) {
  if (auto length = shape_leading_length(chunk)) return length;
  if (PyDict_Check(chunk)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!PyDict_Next(chunk, &position, &key, &value)) return std::optional<std::uint64_t>();
    // A dict that holds itself ends as RecursionError, not a stack overflow.
    auto guard = RecursionGuard::enter(" while reading a chunk's length");
    if (!guard) return py_error();
    // PyDict_Next lends its value; an own reference keeps it alive while attribute lookups run
    // Python code that could change the dict.
    PyRef first = PyRef::borrow(value);
    return leading_length(first.get());
  }
  if (PyList_Check(chunk)) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(PyList_GET_SIZE(chunk)));
  if (PyTuple_Check(chunk)) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(PyTuple_GET_SIZE(chunk)));
  return std::optional<std::uint64_t>();
}

}  // namespace tavrel::python
