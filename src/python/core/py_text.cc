/*
 * Converts text between Python str objects and UTF-8, passing failures on as a set Python error,
 * except for type names, which fall back to a fixed text.
 */
#include "python/core/py_text.h"

namespace tavrel::python {

PyResult<std::string_view> str_to_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return py_error();
  // The view points into the UTF-8 buffer cached inside the str, so it is valid only while that
  // object lives.
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<PyRef> str_from_utf8(std::string_view text) {
  PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

std::string type_qualified_name(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(data, static_cast<std::size_t>(size));
    }
  }
  // Reached when either the name lookup or its UTF-8 conversion failed; both leave an error set.
  PyErr_Clear();
  return "<unknown>";
}

}  // namespace tavrel::python
