/*
 * Turns Python arguments into C++ values, either by an instance check or through Python's number
 * protocols. The scalar converters are also the building blocks for containers: lists run one of
 * them over the items that sequence_items hands out, and the dict converter applies convert_str to
 * keys and values. A refusal at any depth stops the conversion and passes up with the Python error
 * still set, so no partial result is returned.
 */
#include "python/core/arg_convert.h"

#include <limits>

#include "python/core/instance_check.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"

namespace tavrel::python {

PyResult<std::string_view> convert_str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_not_an_instance(object, "str");
  return str_to_utf8(object);
}

PyResult<std::string> convert_str(PyObject* object) {
  // The view borrows from the object; the copy made below outlives it.
  auto view = convert_str_view(object);
  if (!view) return py_error();
  return std::string(*view);
}

PyResult<bool> convert_bool(PyObject* object) {
  if (!PyBool_Check(object)) return raise_not_an_instance(object, "bool");
  // True and False are the only bool instances, so identity settles the value. An int such as 1
  // was already refused above.
  return object == Py_True;
}

PyResult<std::int64_t> convert_int64(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return py_error();
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is both a valid result and the error mark, so only a pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) return py_error();
  return static_cast<std::int64_t>(value);
}

PyResult<std::int32_t> convert_int32(PyObject* object) {
  auto value = convert_int64(object);
  if (!value) return py_error();
  // 2147483648 fits 64 bits but is refused here; a value too large even for 64 bits has already
  // failed in convert_int64.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::int32_t>(*value);
}

PyResult<std::uint64_t> convert_uint64(PyObject* object) {
  // PyLong_AsUnsignedLongLong does not call __index__ itself, so this step is what admits
  // integer-like objects such as NumPy scalars.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return py_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return static_cast<std::uint64_t>(value);
}

PyResult<double> convert_float(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return py_error();
  return value;
}

PyResult<PyObject*> expect_dict(PyObject* object) {
  if (!PyDict_Check(object)) return raise_not_an_instance(object, "dict");
  return object;
}

PyResult<PyObject*> expect_list(PyObject* object) {
  if (!PyList_Check(object)) return raise_not_an_instance(object, "list");
  return object;
}

PyResult<PyObject*> expect_tuple(PyObject* object) {
  if (!PyTuple_Check(object)) return raise_not_an_instance(object, "tuple");
  return object;
}

PyResult<PyObject*> sequence_items(PyObject* object) {
  // Must come before the sequence check, which a str passes: "abc" would otherwise become three
  // one-character items.
  if (PyUnicode_Check(object)) return raise(PyExc_TypeError, kStrAsSequenceText);
  if (!PySequence_Check(object)) return raise_not_an_instance(object, "Sequence");
  // A list is copied: converting an item may run Python code (__index__)
  // that changes the list, which would free the items being read.
  if (PyList_Check(object)) {
    PyObject* copy = PyList_AsTuple(object);
    if (copy == nullptr) return py_error();
    return copy;
  }
  // A tuple comes back as itself with a new reference, which is fine because its items cannot be
  // replaced; other sequences are unpacked into a new list. Either way the caller owns one
  // reference.
  PyObject* items = PySequence_Fast(object, "expected a sequence");
  if (items == nullptr) return py_error();
  return items;
}

PyResult<std::vector<std::int64_t>> convert_int64_list(PyObject* object) {
  return convert_items(object, convert_int64);
}

PyResult<std::vector<std::string>> convert_str_list(PyObject* object) {
  return convert_items(object, convert_str);
}

PyResult<std::map<std::string, std::string>> convert_str_map(PyObject* object) {
  if (!expect_dict(object)) return py_error();
  std::map<std::string, std::string> map;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &position, &key, &value)) {
    // The dict's own references may go if a key's __eq__ mutates it; hold both.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    auto key_text = convert_str(held_key.get());
    if (!key_text) return py_error();
    auto value_text = convert_str(held_value.get());
    if (!value_text) return py_error();
    // Distinct dict keys can carry equal text, for example through a str subclass with its own
    // __eq__; the later entry then wins.
    map.insert_or_assign(std::move(*key_text), std::move(*value_text));
  }
  return map;
}

}  // namespace tavrel::python
