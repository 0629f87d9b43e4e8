#include "python/core/seed_convert.h"

#include <string>

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/py_ref.h"

namespace tavrel::python {
namespace {

// The int's own decimal text; one past the interpreter's digit limit is
// described instead.
std::string seed_text(PyObject* index) {
  PyRef text = PyRef::steal(PyObject_Str(index));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return "(an int too long to print)";
}

}  // namespace

PyResult<std::uint64_t> convert_seed(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return py_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    // Negative or past 64 bits: the only failures for an int.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py_error();
    PyErr_Clear();
    return raise(PyExc_ValueError,
                 fmt::format("seed {} is out of range: a seed is an integer from 0 to {}", seed_text(index.get()),
                             UINT64_MAX));
  }
  return static_cast<std::uint64_t>(value);
}

PyResult<std::vector<std::uint64_t>> convert_seed_list(PyObject* object) {
  return convert_items(object, convert_seed);
}

}  // namespace tavrel::python
