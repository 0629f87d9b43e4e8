/*
 * Turns native space specs into Python dictionaries and lists, and translates dtypes in both
 * directions. spec_to_py_dict builds the outer dictionary and takes its details from
 * spec_details_to_py, which rejects a spec without a kind and hands the rest to kind_details.
 * Container kinds go back through child_object, so nested specs recurse until they reach leaf
 * kinds. Failures travel as PyResult with the Python exception left pending, and a partly built
 * container is released by its PyRef on the way out.
 */
#include "python/spaces/spec_details.h"

#include <variant>

#include "python/core/arg_convert.h"
#include "python/core/py_attr.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/spaces/space_spec_object.h"
#include "python/values/dtype_names.h"
#include "python/values/value_decode.h"
#include "spaces/scalar_codec.h"

namespace tavrel::python {
namespace {

using spaces::SpaceSpec;

// Takes the value as a result, so callers can nest the conversion in the call: a failed conversion
// stores nothing and its pending exception is passed on. PyDict_SetItemString takes its own
// reference, and the one held by `value` is dropped on return.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<PyRef> value) {
  if (!value || PyDict_SetItemString(dict, key, value->get()) != 0) return py_error();
  return {};
}

// Adapts C API constructors that return a new reference, or null with an exception set. Pass only
// new references, because steal takes over ownership without adding a count.
PyResult<PyRef> new_ref_or_error(PyObject* object) {
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

PyResult<PyRef> float_list(std::span<const double> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return py_error();
    // PyList_SET_ITEM takes over the reference to `item`, so it is not released here. If a later
    // element fails, the list is freed with its remaining slots still null, which list
    // deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyResult<PyRef> text_object(std::string_view text) { return str_from_utf8(text); }

// Picks the dictionary layout at compile time from the bounds alternative held. Plain uniform
// bounds give "low" and "high" as single floats, while elementwise and both typed forms give
// lists.
PyResult<void> box_details(PyObject* dict, const SpaceSpec& spec, const spaces::BoxKind& box) {
  return std::visit(
      [&](const auto& bounds) -> PyResult<void> {
        using Bounds = std::decay_t<decltype(bounds)>;
        if constexpr (std::is_same_v<Bounds, std::monostate>) {
          // Absent bounds are stored as an explicit None, so "bounds_kind" is present for a box
          // even when "low" and "high" are not.
          return set_item(dict, "bounds_kind", PyRef::borrow(Py_None));
        } else if constexpr (std::is_same_v<Bounds, spaces::UnboundedBounds>) {
          return set_item(dict, "bounds_kind", text_object("unbounded"));
        } else if constexpr (std::is_same_v<Bounds, spaces::UniformBounds>) {
          if (!set_item(dict, "bounds_kind", text_object("uniform"))) return py_error();
          if (!set_item(dict, "low", new_ref_or_error(PyFloat_FromDouble(bounds.low)))) return py_error();
          return set_item(dict, "high", new_ref_or_error(PyFloat_FromDouble(bounds.high)));
        } else if constexpr (std::is_same_v<Bounds, spaces::ElementwiseBounds>) {
          if (!set_item(dict, "bounds_kind", text_object("elementwise"))) return py_error();
          if (!set_item(dict, "low", float_list(bounds.low))) return py_error();
          return set_item(dict, "high", float_list(bounds.high));
        } else {
          // This branch takes each alternative not tested above and expects raw bytes in `low` and
          // `high`, read with the spec's own dtype. A new bounds type needs its own test before
          // this point, or it would be labelled "typed_elementwise".
          const bool uniform = std::is_same_v<Bounds, spaces::TypedUniformBounds>;
          if (!set_item(dict, "bounds_kind", text_object(uniform ? "typed_uniform" : "typed_elementwise"))) {
            return py_error();
          }
          if (!set_item(dict, "low", typed_bounds_to_py(bounds.low, spec.dtype))) return py_error();
          return set_item(dict, "high", typed_bounds_to_py(bounds.high, spec.dtype));
        }
      },
      box.bounds);
}

// Closes the recursion: the dictionary form calls spec_to_py_dict, which asks for its own children
// as dictionaries too, so the choice of objects applies to direct children only.
PyResult<PyRef> child_object(const SpaceSpec& child, bool children_as_objects) {
  return children_as_objects ? py_space_spec_new(child) : spec_to_py_dict(child);
}

// Rows of shape[1] entries, the last one shorter when the count does not divide.
PyResult<PyRef> nvec_rows(const std::vector<std::int64_t>& nvec, std::int64_t columns) {
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows) return py_error();
  // A width of zero would keep `start` from advancing and loop forever, and a negative one would
  // become a huge unsigned number. Both give an empty list instead.
  if (columns < 1) return rows;
  const auto width = static_cast<std::size_t>(columns);
  for (std::size_t start = 0; start < nvec.size(); start += width) {
    // With five entries and two columns the rows cover 0 to 2, 2 to 4 and 4 to 5; the minimum
    // keeps the last span inside the vector.
    const std::size_t end = std::min(nvec.size(), start + width);
    auto row = int64_list(std::span(nvec).subspan(start, end - start));
    if (!row || PyList_Append(rows.get(), row->get()) != 0) return py_error();
  }
  return rows;
}

// Tests the kinds in turn and fills `dict` with the keys of the first match. The spec must have a
// kind: the tuple case at the end is reached by elimination and uses its pointer untested, relying
// on the check in spec_details_to_py.
PyResult<void> kind_details(PyObject* dict, const SpaceSpec& spec, bool children_as_objects) {
  if (const auto* box = spaces::spec_kind<spaces::BoxKind>(spec)) return box_details(dict, spec, *box);
  if (const auto* discrete = spaces::spec_kind<spaces::DiscreteKind>(spec)) {
    if (!set_item(dict, "n", new_ref_or_error(PyLong_FromLongLong(discrete->n)))) return py_error();
    return set_item(dict, "start", new_ref_or_error(PyLong_FromLongLong(discrete->start)));
  }
  if (spaces::spec_kind<spaces::MultiBinaryKind>(spec) != nullptr) {
    // A shape of {8} gives "size" 8, while {2, 3} gives "dims" [2, 3]. A shape with no dimensions
    // also takes the "dims" path, with an empty list.
    if (spec.shape.size() == 1) return set_item(dict, "size", new_ref_or_error(PyLong_FromLongLong(spec.shape[0])));
    return set_item(dict, "dims", int64_list(spec.shape));
  }
  if (const auto* multi = spaces::spec_kind<spaces::MultiDiscreteKind>(spec)) {
    // Rows for a matrix, as Gym's nvec; "start" only when one is set.
    const auto listed = [&](const std::vector<std::int64_t>& values) {
      // For shape {2, 3} six values become two rows of three. The same lambda serves "nvec" and
      // "start", so both come out nested alike.
      return spec.shape.size() == 2 ? nvec_rows(values, spec.shape[1]) : int64_list(values);
    };
    if (!set_item(dict, "nvec", listed(multi->nvec))) return py_error();
    if (multi->start.empty()) return {};
    return set_item(dict, "start", listed(multi->start));
  }
  if (const auto* text = spaces::spec_kind<spaces::TextKind>(spec)) {
    if (!set_item(dict, "min_length", new_ref_or_error(PyLong_FromLongLong(text->min_length)))) return py_error();
    if (!set_item(dict, "max_length", new_ref_or_error(PyLong_FromLongLong(text->max_length)))) return py_error();
    return set_item(dict, "charset", str_from_utf8(text->charset));
  }
  if (const auto* members = spaces::spec_kind<spaces::DictKind>(spec)) {
    PyRef children = PyRef::steal(PyDict_New());
    if (!children) return py_error();
    // Keys and spaces are parallel vectors; stopping at the shorter keeps both indexes in range,
    // and surplus entries are left out.
    const std::size_t count = std::min(members->keys.size(), members->spaces.size());
    for (std::size_t i = 0; i < count; ++i) {
      auto child = child_object(members->spaces[i], children_as_objects);
      auto key = str_from_utf8(members->keys[i]);
      // The dictionary adds its own references, so `child` and `key` can be released at the end of
      // each round. A repeated key keeps the later child.
      if (!child || !key || PyDict_SetItem(children.get(), key->get(), child->get()) != 0) return py_error();
    }
    return set_item(dict, "spaces", std::move(children));
  }
  const auto* members = spaces::spec_kind<spaces::TupleKind>(spec);
  PyRef children = PyRef::steal(PyList_New(0));
  if (!children) return py_error();
  for (const SpaceSpec& member : members->spaces) {
    auto child = child_object(member, children_as_objects);
    if (!child || PyList_Append(children.get(), child->get()) != 0) return py_error();
  }
  return set_item(dict, "spaces", std::move(children));
}

}  // namespace

std::string_view space_kind_name(const SpaceSpec& spec) {
  // Indexed by the position of the held alternative, so the names must stay in the order of the
  // kind variant, and a new kind needs its name at the same place.
  static constexpr std::string_view kNames[] = {"unknown", "box",  "discrete", "multi_binary",
                                                "multi_discrete", "text", "dict", "tuple"};
  return kNames[spec.kind.index()];
}

// A spec without a kind fails at the details step with ValueError, although its name would be
// "unknown". The same error from a nested child fails the whole dictionary.
PyResult<PyRef> spec_to_py_dict(const SpaceSpec& spec) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  if (!set_item(dict.get(), "kind", str_from_utf8(space_kind_name(spec)))) return py_error();
  if (!set_item(dict.get(), "shape", int64_list(spec.shape))) return py_error();
  if (!set_item(dict.get(), "dtype", str_from_utf8(dtype_numpy_name(spec.dtype)))) return py_error();
  if (!set_item(dict.get(), "details", spec_details_to_py(spec, false))) return py_error();
  return dict;
}

PyResult<PyRef> spec_details_to_py(const SpaceSpec& spec, bool children_as_objects) {
  if (std::holds_alternative<std::monostate>(spec.kind)) return raise(PyExc_ValueError, "space spec is missing");
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  if (!kind_details(dict.get(), spec, children_as_objects)) return py_error();
  return dict;
}

PyResult<PyRef> typed_bounds_to_py(std::span<const std::byte> bytes, spaces::DType dtype) {
  // Decoding comes first, so the list is sized from the number of elements rather than the number
  // of bytes.
  auto elements = spaces::typed_elements(bytes, dtype);
  if (!elements) return raise(PyExc_ValueError, spaces::fmt_scalar_error(elements.error()));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(elements->size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < elements->size(); ++i) {
    auto item = scalar_to_py((*elements)[i], dtype);
    if (!item) return py_error();
    // release gives up ownership because the list slot takes over the reference; keeping it in
    // `item` as well would drop the count twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<spaces::DType> parse_spec_dtype(PyObject* dtype, spaces::DType fallback) {
  if (dtype == nullptr || dtype == Py_None) return fallback;
  auto text = convert_str(dtype);
  if (!text) return py_error();
  // Only A to Z are changed, so the result does not depend on a locale and other bytes pass
  // through: "Float32" is looked up as "float32". The error message below shows the lowered text.
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const spaces::DType parsed = spaces::parse_dtype(*text);
  if (parsed == spaces::DType::Invalid) return raise(PyExc_ValueError, "unsupported dtype " + *text);
  return parsed;
}

PyResult<spaces::DType> dtype_from_py(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_GetAttr(object, interned<"name">()));
  if (!text || !PyUnicode_Check(text.get())) {
    // A failed lookup of `name` leaves an exception pending, which must be cleared before more
    // Python calls are made. When `name` exists but is not a str, there is nothing to clear and
    // str() is used just the same.
    PyErr_Clear();
    text = PyRef::steal(PyObject_Str(object));
    if (!text) return py_error();
  }
  auto lowered = call_method(text.get(), interned<"lower">());
  if (!lowered) return py_error();
  auto utf8 = str_to_utf8(lowered->get());
  if (!utf8) return py_error();
  const spaces::DType parsed = spaces::parse_dtype(*utf8);
  // Unlike parse_spec_dtype, an unknown name is not an error here, so callers must handle
  // Unspecified themselves.
  return parsed == spaces::DType::Invalid ? spaces::DType::Unspecified : parsed;
}

PyResult<PyRef> numpy_dtype(spaces::DType dtype) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  auto name = str_from_utf8(dtype_numpy_name(dtype));
  if (!name) return py_error();
  return call_method(numpy.get(), interned<"dtype">(), {name->get()});
}

}  // namespace tavrel::python
