/*
 * Decodes a call's keyword names before the entry steps run, and turns a failure they return into
 * the pending Python exception afterwards.
 */
#include "python/core/py_entry.h"

#include "python/core/py_error.h"

namespace tavrel::python::entry_detail {

void raise_entry_failure(const EntryFailure& failure) {
  if (failure.kind == EntryFailure::Kind::OutOfMemory) {
    PyErr_NoMemory();
    return;
  }
  PyObject* type = failure.kind == EntryFailure::Kind::BadBinding ? PyExc_TypeError : PyExc_RuntimeError;
  raise(type, failure.message);
}

bool KeywordNames::read(PyObject* kwnames) {
  if (kwnames == nullptr) return true;
  const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  std::string_view* out = small_.data();
  if (static_cast<std::size_t>(count) > small_.size()) {
    // vectorcall_entry is noexcept, so a bad_alloc escaping from here would terminate the process.
    try {
      large_.resize(static_cast<std::size_t>(count));
    } catch (...) {
      PyErr_NoMemory();
      return false;
    }
    out = large_.data();
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), &size);
    if (text == nullptr) return false;
    out[i] = std::string_view(text, static_cast<std::size_t>(size));
  }
  // Set only after the last name has decoded, so a failed first read leaves names() empty.
  data_ = out;
  size_ = static_cast<std::size_t>(count);
  return true;
}

}  // namespace tavrel::python::entry_detail
