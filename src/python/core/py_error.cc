/*
 * Sets a Python error from C++ text; if the text object cannot be built, the decoder's own error
 * stays set instead, so the returned PyErrorSet holds either way.
 */
#include "python/core/py_error.h"

namespace tavrel::python {

std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return py_error();
}

}  // namespace tavrel::python
