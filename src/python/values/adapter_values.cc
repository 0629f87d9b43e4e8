/*
 * Converts trees of adapter values from Python objects and back by mutual recursion. In each
 * direction a public function picks the case for one node and hands containers to a helper, which
 * calls the public function again for each child. The helpers enter a RecursionGuard before they
 * touch a child, so depth is bounded by the interpreter and not by the C++ stack. A failure at any
 * depth leaves the Python error set and unwinds through every level, dropping what was built so
 * far.
 */
#include "python/values/adapter_values.h"

#include <cstddef>
#include <string>
#include <utility>

#include "python/core/instance_check.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/tensor/buffer_tensor.h"
#include "python/tensor/tensor_object.h"

namespace tavrel::python {
namespace {

// The leading space lets the text follow straight on from the interpreter's recursion message.
constexpr const char* kAdapterValueRecursionWhere = " while converting an adapter value";

// Serves lists and tuples alike; the result is a list value in both cases, so the difference is
// gone on the way back. The caller must have checked the type, as anything that is not a list is
// read with the tuple macros.
PyResult<adapters::Value> py_sequence_to_adapter_list(PyObject* object) {
  auto guard = RecursionGuard::enter(kAdapterValueRecursionWhere);
  if (!guard) return py_error();
  const bool is_list = PyList_Check(object);
  // The length is read again each round: a float subclass's __float__ may
  // change a list while it is converted.
  auto length = [&] { return is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object); };
  adapters::ValueList items;
  // Only a size hint, since the loop goes by the current length. If a list of three shrinks to one
  // while item 0 converts, the loop ends with one item.
  items.reserve(static_cast<std::size_t>(length()));
  for (Py_ssize_t i = 0; i < length(); ++i) {
    // The macros give a borrowed reference, and converting the item can run Python code that
    // removes it from the list, so a reference is held for the round.
    PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
    auto converted = py_to_adapter_value(item.get());
    if (!converted) return py_error();
    items.push_back(std::move(*converted));
  }
  return adapters::Value::list(std::move(items));
}

PyResult<adapters::Value> py_dict_to_adapter_map(PyObject* object) {
  auto guard = RecursionGuard::enter(kAdapterValueRecursionWhere);
  if (!guard) return py_error();
  adapters::ValueMap members;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &position, &key, &value)) {
    // The dict's own references may go while the value converts; hold both.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    // Checked before the value is looked at, so a bad key is reported even when its value is bad
    // too. Subclasses of str pass.
    if (!PyUnicode_Check(held_key.get())) return raise_not_an_instance(held_key.get(), "str");
    auto key_text = str_to_utf8(held_key.get());
    if (!key_text) return py_error();
    std::string name(*key_text);
    auto converted = py_to_adapter_value(held_value.get());
    if (!converted) return py_error();
    // If two keys yield the same text, the later value replaces the earlier one.
    members.insert_or_assign(std::move(name), std::move(*converted));
  }
  return adapters::Value::map(std::move(members));
}

PyResult<PyRef> adapter_list_to_py(const adapters::ValueList& items) {
  auto guard = RecursionGuard::enter(kAdapterValueRecursionWhere);
  if (!guard) return py_error();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = adapter_value_to_py(items[i]);
    if (!item) return py_error();
    // PyList_SET_ITEM takes over the reference, hence release(). After an early return the
    // remaining slots are still null, which the list's deallocation allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<PyRef> adapter_map_to_py(const adapters::ValueMap& members) {
  auto guard = RecursionGuard::enter(kAdapterValueRecursionWhere);
  if (!guard) return py_error();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [name, member] : members) {
    auto key = str_from_utf8(name);
    if (!key) return py_error();
    auto item = adapter_value_to_py(member);
    if (!item) return py_error();
    // Unlike PyList_SET_ITEM, PyDict_SetItem takes references of its own, so key and item stay
    // owned here and are dropped at the end of the round.
    if (PyDict_SetItem(dict.get(), key->get(), item->get()) != 0) return py_error();
  }
  return dict;
}

}  // namespace

PyResult<adapters::Value> py_to_adapter_value(PyObject* object) {
  auto tensor_class = tensor_type();
  if (!tensor_class) return py_error();
  if (PyObject_TypeCheck(object, *tensor_class)) return adapters::Value::tensor(tensor_of(object));
  if (PyUnicode_Check(object)) {
    auto text = str_to_utf8(object);
    if (!text) return py_error();
    return adapters::Value::text(std::string(*text));
  }
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object));
    // The length comes from the object and not from a terminator, so zero bytes inside the data
    // are kept.
    return adapters::Value::bytes(spaces::Bytes(data, data + PyBytes_GET_SIZE(object)));
  }
  if (PyBool_Check(object)) return adapters::Value::number(object == Py_True ? 1.0 : 0.0);
  if (PyLong_Check(object) || PyFloat_Check(object)) {
    const double number = PyFloat_AsDouble(object);
    // -1.0 is both a valid result and the error mark, so the error state decides: -1 is kept,
    // while 10**400 fails with OverflowError. Large ints may be rounded: 2**53 + 1 becomes
    // 9007199254740992.0.
    if (number == -1.0 && PyErr_Occurred()) return py_error();
    return adapters::Value::number(number);
  }
  // Containers are tested before the array-like check, so a list subclass that also has
  // `__array__` is walked item by item.
  if (PyDict_Check(object)) return py_dict_to_adapter_map(object);
  if (PyList_Check(object) || PyTuple_Check(object)) return py_sequence_to_adapter_list(object);
  // A NumPy array (or anything with a buffer or __array__) is the tensor
  // it holds, shared rather than copied where it is C-contiguous.
  auto array_like = is_array_like(object);
  if (!array_like) return py_error();
  if (*array_like) {
    auto tensor = tensor_from_array_like(object);
    if (!tensor) return py_error();
    return adapters::Value::tensor(std::move(*tensor));
  }
  return raise(PyExc_TypeError, kUnsupportedAdapterValueText);
}

PyResult<PyRef> adapter_value_to_py(const adapters::Value& value) {
  switch (value.kind()) {
    case adapters::ValueKind::Tensor:
      return py_tensor_new(*value.as_tensor());
    case adapters::ValueKind::Text:
      return str_from_utf8(*value.as_text());
    case adapters::ValueKind::Bytes: {
      const spaces::Bytes& bytes = *value.as_bytes();
      PyRef object = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<Py_ssize_t>(bytes.size())));
      if (!object) return py_error();
      return object;
    }
    case adapters::ValueKind::Number: {
      PyRef object = PyRef::steal(PyFloat_FromDouble(*value.as_number()));
      if (!object) return py_error();
      return object;
    }
    case adapters::ValueKind::List:
      return adapter_list_to_py(*value.as_list());
    case adapters::ValueKind::Map:
      return adapter_map_to_py(*value.as_map());
  }
  // Reached only when kind() matches none of the cases above; a new kind needs its own case.
  return raise(PyExc_SystemError, "adapter value of an unknown kind");
}

}  // namespace tavrel::python
