// Conversions of entry arguments into the types the bodies take.
//
// Every entry of the module converts through these, so one kind of
// parameter refuses the same objects with the same text everywhere:
//   str, dict, list, tuple, bool  an instance of that class (subclasses
//                                 included; bool has none) or TypeError
//                                 "'{type}' object is not an instance of '{class}'";
//   sequences                     a str is refused with TypeError "a str cannot
//                                 be taken as a sequence", anything failing
//                                 the interpreter's sequence check with the
//                                 instance text and class "Sequence";
//   integers                      the index protocol (int, bool, NumPy integer
//                                 scalars), OverflowError out of range (for
//                                 an unsigned one, also when negative);
//   floats                        the float protocol (__float__, __index__).
// Errors are left set for the caller, which adds the parameter note.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

inline constexpr std::string_view kStrAsSequenceText = "a str cannot be taken as a sequence";

// Borrowed UTF-8 view of a str, valid while the object lives.
PyResult<std::string_view> convert_str_view(PyObject* object);
PyResult<std::string> convert_str(PyObject* object);
PyResult<bool> convert_bool(PyObject* object);
PyResult<std::int64_t> convert_int64(PyObject* object);
PyResult<std::int32_t> convert_int32(PyObject* object);
PyResult<std::uint64_t> convert_uint64(PyObject* object);
PyResult<double> convert_float(PyObject* object);

// The object itself (borrowed) once it passed the class's instance check.
PyResult<PyObject*> expect_dict(PyObject* object);
PyResult<PyObject*> expect_list(PyObject* object);
PyResult<PyObject*> expect_tuple(PyObject* object);

// The items of a sequence (new references in a list or tuple the caller
// owns; a list is always copied, so converting its items cannot change
// them), after the str and sequence checks above.
PyResult<PyObject*> sequence_items(PyObject* object);

// The items of a sequence, each through `convert` (PyObject* to PyResult<T>),
// in order; the first refusal ends it with its error left set.
template <class Convert>
auto convert_items(PyObject* object, Convert&& convert)
    -> PyResult<std::vector<typename std::invoke_result_t<Convert&, PyObject*>::value_type>> {
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  PyObject** item = PySequence_Fast_ITEMS(owned.get());
  std::vector<typename std::invoke_result_t<Convert&, PyObject*>::value_type> values;
  values.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto value = convert(item[i]);
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return values;
}

// A sequence of integers, each through convert_int64.
PyResult<std::vector<std::int64_t>> convert_int64_list(PyObject* object);

// A sequence of str, each through convert_str.
PyResult<std::vector<std::string>> convert_str_list(PyObject* object);

// A dict (or subclass) whose keys and values are all str.
PyResult<std::map<std::string, std::string>> convert_str_map(PyObject* object);

}  // namespace tavrel::python
