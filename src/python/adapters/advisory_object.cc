/*
 * Creates the Python objects that carry adapter notes: the type is made from its spec through a
 * static slot, py_advisory_new builds one instance around a note, and advisory_list does so for a
 * whole vector.
 */
#include "python/adapters/advisory_object.h"

#include <new>
#include <utility>

#include "python/core/class_slot.h"

namespace tavrel::python {

PyResult<PyTypeObject*> advisory_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, advisory_type_spec(), "Advisory");
}

PyResult<PyRef> py_advisory_new(adapters::Advisory advisory) {
  auto type = advisory_type();
  if (!type) return py_error();
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  // The allocation gives zeroed memory, not a live C++ object, so the note is constructed in
  // place.
  new (&reinterpret_cast<PyAdvisoryObject*>(object)->advisory) adapters::Advisory(std::move(advisory));
  return PyRef::steal(object);
}

PyResult<PyRef> advisory_list(const std::vector<adapters::Advisory>& advisories) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(advisories.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < advisories.size(); ++i) {
    auto item = py_advisory_new(advisories[i]);
    if (!item) return py_error();
    // The macro steals the reference, hence release(). If a later item fails, the slots still null
    // are fine for the list's own deallocation.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace tavrel::python
