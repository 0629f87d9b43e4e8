/*
 * Converts metadata between wire::InfoValue trees and Python objects, in both directions by mutual
 * recursion. Towards Python, a visitor picks the object for each alternative, and lists and maps
 * call it again for their members. From Python, each value is normalised once and then tried
 * against an ordered chain of rules: containers first, then scalars, then attributes. A failed
 * attempt whose error is cleared lets the next rule run, while a returned py_error leaves the
 * Python exception set and ends the conversion.
 */
#include "python/values/meta_values.h"

#include <fmt/format.h>

#include <variant>

#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/values/normalize_py_value.h"

namespace tavrel::python {
namespace {

PyResult<PyRef> meta_list_to_py(const wire::InfoList& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = meta_value_to_py(items[i]);
    if (!item) return py_error();
    // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are null,
    // which the list's deallocation accepts if a later item fails.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// For C API calls that return a new reference, or null with the exception already set.
PyResult<PyRef> steal_or_error(PyObject* object) {
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

// Steps 3 and 4 of the dict reading: str keys, converted values, the map
// sorting them. A snapshot of the items is walked, so value code that
// changes the dict cannot pull entries from under the walk.
PyResult<wire::InfoMap> meta_map_from_dict(PyObject* dict) {
  // The usual info of a step: nothing to copy out, so no list of items.
  if (PyDict_GET_SIZE(dict) == 0) return wire::InfoMap{};
  // The list owns the key and value pairs, so the borrowed key and value below stay alive even if
  // converting a value removes them from the dict.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return py_error();
  wire::InfoMap map;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // Keys are not normalised or stringified: {1: "a"} raises TypeError, while an instance of a
    // str subclass is accepted.
    if (!PyUnicode_Check(key)) return raise_not_an_instance(key, "str");
    auto key_text = str_to_utf8(key);
    if (!key_text) return py_error();
    auto value = py_to_meta_value(PyTuple_GET_ITEM(pair, 1));
    if (!value) return py_error();
    // Should two keys yield the same text, the later one replaces the earlier.
    map.insert_or_assign(std::string(*key_text), std::move(*value));
  }
  return map;
}

PyResult<wire::InfoValue> unsupported_meta_value(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  std::string type_name = "<unknown>";
  if (name) {
    if (auto text = str_to_utf8(name.get())) type_name = std::string(*text);
  }
  // A failure to read the type's name is dropped here, so the TypeError below is raised either
  // way, with "<unknown>" as the name.
  PyErr_Clear();
  return raise(PyExc_TypeError, fmt::format("value of type '{}' is not supported in Tavrel metadata; pass the dict "
                                            "through tavrel.sanitize_metadata(...) to stringify unsupported values",
                                            type_name));
}

// Rules 7 to 10: bool, 64-bit integer, float, str; conversion failures are
// discarded. Empty when none applies.
std::optional<wire::InfoValue> scalar_meta_value(PyObject* object) {
  // Must come before the integer rule, since PyNumber_Index accepts True and would turn it into 1.
  if (PyBool_Check(object) || is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth >= 0) return wire::InfoValue(truth == 1);
    PyErr_Clear();
  }
  // Takes ints and objects with __index__; a float is refused here and reaches the float rule with
  // its fraction intact.
  if (PyRef index = PyRef::steal(PyNumber_Index(object))) {
    const long long integer = PyLong_AsLongLong(index.get());
    // -1 is both a valid result and the error marker, so only a pending exception means failure.
    // 2**63 does not fit, and falls through to become the float 9223372036854775808.0.
    if (!(integer == -1 && PyErr_Occurred())) return wire::InfoValue(static_cast<std::int64_t>(integer));
  }
  PyErr_Clear();
  // A str has no __float__, so "1.5" fails here and stays text. An int beyond the range of double,
  // such as 10**400, fails too and matches no scalar rule.
  const double number = PyFloat_AsDouble(object);
  if (!(number == -1.0 && PyErr_Occurred())) return wire::InfoValue(number);
  PyErr_Clear();
  if (PyUnicode_Check(object)) {
    if (auto text = str_to_utf8(object)) return wire::InfoValue(std::string(*text));
    PyErr_Clear();
  }
  return std::nullopt;
}

// Rules 11 and 12. An error of the lookups themselves is raised; a `value`
// that does not convert is discarded and `name` is tried.
PyResult<std::optional<wire::InfoValue>> attribute_meta_value(PyObject* object) {
  auto value = lookup_attr(object, interned<"value">());
  if (!value) return py_error();
  // An object that returns itself as its `value` would only repeat the same conversion, so it is
  // passed over.
  if (*value && value->get() != object) {
    if (auto converted = py_to_meta_value(value->get())) return std::optional<wire::InfoValue>(std::move(*converted));
    // An enum member RED whose value is a plain object() gets here and is then stored as "RED".
    PyErr_Clear();
  }
  auto name = lookup_attr(object, interned<"name">());
  if (!name) return py_error();
  if (*name && name->get() != object && PyUnicode_Check(name->get())) {
    if (auto text = str_to_utf8(name->get())) {
      return std::optional<wire::InfoValue>(wire::InfoValue(std::string(*text)));
    }
    // Unlike a failed `value`, a str `name` that cannot be read as UTF-8 ends the conversion with
    // its error.
    return py_error();
  }
  return std::optional<wire::InfoValue>();
}

PyResult<wire::InfoValue> sequence_meta_value(PyObject* sequence) {
  wire::InfoList items;
  if (PyList_Check(sequence)) {
    // An item's conversion may change the list: index while below both the
    // starting and the current length.
    const Py_ssize_t initial = PyList_GET_SIZE(sequence);
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(sequence); ++i) {
      // Holds its own reference, because the conversion can run Python code that drops the item
      // from the list.
      PyRef item = PyRef::borrow(PyList_GET_ITEM(sequence, i));
      auto converted = py_to_meta_value(item.get());
      if (!converted) return py_error();
      items.push_back(std::move(*converted));
    }
  } else {
    // A tuple keeps its length and its items, so borrowed items are enough here.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
      auto converted = py_to_meta_value(PyTuple_GET_ITEM(sequence, i));
      if (!converted) return py_error();
      items.push_back(std::move(*converted));
    }
  }
  return wire::InfoValue(std::move(items));
}

}  // namespace

PyResult<PyRef> meta_value_to_py(const wire::InfoValue& value) {
  // The type tests are exact, so a bool payload never becomes a Python int. The final branch takes
  // the remaining alternative, the map.
  return std::visit(
      [](const auto& payload) -> PyResult<PyRef> {
        using Kind = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Kind, wire::InfoNull>) {
          return PyRef::borrow(Py_None);
        } else if constexpr (std::is_same_v<Kind, bool>) {
          return PyRef::borrow(payload ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<Kind, std::int64_t>) {
          return steal_or_error(PyLong_FromLongLong(payload));
        } else if constexpr (std::is_same_v<Kind, double>) {
          return steal_or_error(PyFloat_FromDouble(payload));
        } else if constexpr (std::is_same_v<Kind, std::string>) {
          return str_from_utf8(payload);
        } else if constexpr (std::is_same_v<Kind, wire::InfoBytes>) {
          return steal_or_error(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                                          static_cast<Py_ssize_t>(payload.size())));
        } else if constexpr (std::is_same_v<Kind, wire::InfoList>) {
          return meta_list_to_py(payload);
        } else {
          return meta_map_to_py(payload);
        }
      },
      value.kind);
}

PyResult<PyRef> meta_map_to_py(const wire::InfoMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [key, value] : map) {
    auto item = meta_value_to_py(value);
    if (!item) return py_error();
    auto key_object = str_from_utf8(key);
    // PyDict_SetItem adds its own references, unlike PyList_SET_ITEM, so key and item are still
    // released by their PyRefs.
    if (!key_object || PyDict_SetItem(dict.get(), key_object->get(), item->get()) != 0) return py_error();
  }
  return dict;
}

PyResult<wire::InfoMap> py_dict_to_meta_map(PyObject* object) {
  auto normal = normalize_py_value(object);
  if (!normal) return py_error();
  // Only the outermost object has to be a dict; a named tuple passes because normalisation has
  // already replaced it with its _asdict() result.
  if (!PyDict_Check(normal->get())) return raise_not_an_instance(normal->get(), "dict");
  auto guard = RecursionGuard::enter(" while converting metadata");
  if (!guard) return py_error();
  return meta_map_from_dict(normal->get());
}

PyResult<wire::InfoValue> py_to_meta_value(PyObject* object) {
  // Each nested value enters through here, so the guard counts every level of nesting. It is taken
  // before normalisation, which may itself call Python methods.
  auto guard = RecursionGuard::enter(" while converting metadata");
  if (!guard) return py_error();
  auto normal = normalize_py_value(object);
  if (!normal) return py_error();
  // Borrowed from `normal`, which must outlive every use of it below.
  PyObject* value = normal->get();
  if (value == Py_None) return wire::InfoValue(wire::InfoNull{});
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(value));
    return wire::InfoValue(wire::InfoBytes(data, data + PyBytes_GET_SIZE(value)));
  }
  if (PyDict_Check(value)) {
    auto map = meta_map_from_dict(value);
    if (!map) return py_error();
    return wire::InfoValue(std::move(*map));
  }
  // Named tuples do not arrive here as tuples, having become dicts above; a NumPy array arrives as
  // the list from its tolist().
  if (PyList_Check(value) || PyTuple_Check(value)) return sequence_meta_value(value);
  if (auto scalar = scalar_meta_value(value)) return std::move(*scalar);
  auto by_attribute = attribute_meta_value(value);
  if (!by_attribute) return py_error();
  if (*by_attribute) return std::move(**by_attribute);
  return unsupported_meta_value(value);
}

}  // namespace tavrel::python
