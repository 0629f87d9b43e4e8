/*
 * Converts between space specs and the space objects of Gymnasium or Gym. Towards Gym, a visit
 * over the spec's kind picks a builder that assembles Python arguments and calls the class of that
 * name. From Gym, the object is matched against the same classes in turn, and the reader of the
 * first match takes its attributes into a spec. Dict and Tuple recurse in both directions, and the
 * reading side carries a depth that starts at 1. Failures travel as empty results with the Python
 * exception left set; a read that has a fallback clears the exception before it goes on.
 */
#include "python/gym/gym_spaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <variant>

#include "python/core/arg_convert.h"
#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/gym/gym_box_bounds.h"
#include "python/gym/gym_text_charset.h"
#include "python/spaces/space_spec_object.h"
#include "python/spaces/spec_details.h"
#include "spaces/spec_validation.h"

namespace tavrel::python {
namespace {

using spaces::SpaceSpec;

// Python's string.printable: the Text default when a spec carries none.
constexpr std::string_view kPrintable =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c";

// Takes ownership of a new reference from a C API call. Null means that the call has already set
// an exception, so a borrowed reference must not be passed in.
PyResult<PyRef> new_or_error(PyObject* object) {
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

// spaces.<name>(*args, **kwargs); `kwargs` may be null.
PyResult<PyRef> call_class(PyObject* spaces_module, const char* name, PyObject* args, PyObject* kwargs) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(spaces_module, name));
  if (!type) return py_error();
  return new_or_error(PyObject_Call(type.get(), args, kwargs));
}

// Builds Box(low, high, shape=..., dtype=...). Shape and dtype are given explicitly, next to
// arrays that already have them, so the class need not infer either.
PyResult<PyRef> gym_box(PyObject* module, const SpaceSpec& spec, const spaces::BoxKind& box) {
  auto bounds = gym_box_bound_arrays(spec, box);
  if (!bounds) return py_error();
  auto shape = int64_list(spec.shape);
  auto dt = numpy_dtype(spec.dtype);
  if (!shape || !dt) return py_error();
  PyRef args = PyRef::steal(PyTuple_Pack(2, bounds->first.get(), bounds->second.get()));
  // The O format adds a reference of its own, so the dict stays valid after shape and dt are
  // released.
  PyRef kwargs = PyRef::steal(Py_BuildValue("{sOsO}", "shape", shape->get(), "dtype", dt->get()));
  if (!args || !kwargs) return py_error();
  return call_class(module, "Box", args.get(), kwargs.get());
}

PyResult<PyRef> gym_discrete(PyObject* module, const spaces::DiscreteKind& discrete) {
  PyRef empty = PyRef::steal(PyTuple_New(0));
  // start is passed only when it is not 0: n 4 with start 0 calls Discrete(n=4), and with start 2
  // Discrete(n=4, start=2). The L format reads a long long, hence the casts.
  PyRef kwargs = PyRef::steal(discrete.start != 0
                                  ? Py_BuildValue("{sLsL}", "n", static_cast<long long>(discrete.n), "start",
                                                  static_cast<long long>(discrete.start))
                                  : Py_BuildValue("{sL}", "n", static_cast<long long>(discrete.n)));
  if (!empty || !kwargs) return py_error();
  if (auto made = call_class(module, "Discrete", empty.get(), kwargs.get())) return made;
  // An older Gym whose Discrete takes no start.
  PyErr_Clear();
  PyRef args = PyRef::steal(Py_BuildValue("(L)", static_cast<long long>(discrete.n)));
  if (!args) return py_error();
  return call_class(module, "Discrete", args.get(), nullptr);
}

// A one-dimensional shape is passed as a plain integer and any other as a list: [4] gives
// MultiBinary(4), [2, 3] gives MultiBinary([2, 3]).
PyResult<PyRef> gym_multi_binary(PyObject* module, const SpaceSpec& spec) {
  auto n = spec.shape.size() == 1 ? new_or_error(PyLong_FromLongLong(spec.shape[0])) : int64_list(spec.shape);
  if (!n) return py_error();
  PyRef args = PyRef::steal(PyTuple_Pack(1, n->get()));
  if (!args) return py_error();
  return call_class(module, "MultiBinary", args.get(), nullptr);
}

// numpy.array(values, dt), reshaped to the spec's shape when it has two or
// more dimensions.
PyResult<PyRef> int_array_of_shape(PyObject* numpy, const SpaceSpec& spec, const std::vector<std::int64_t>& values,
                                   PyObject* dt) {
  auto listed = int64_list(values);
  if (!listed) return py_error();
  auto array = call_method(numpy, interned<"array">(), {listed->get(), dt});
  // A failed array call leaves through this return as well, with its error intact. Values {2, 3,
  // 4, 5} with shape [2, 2] go on to become [[2, 3], [4, 5]].
  if (!array || spec.shape.size() < 2) return array;
  auto shape = int64_list(spec.shape);
  if (!shape) return py_error();
  return call_method(array->get(), interned<"reshape">(), {shape->get()});
}

// MultiDiscrete(nvec, dtype=dt), with start=... only when the spec has one:
// an older Gym's MultiDiscrete takes none, and one given to it is refused
// rather than dropped (every value would shift).
PyResult<PyRef> gym_multi_discrete(PyObject* module, const SpaceSpec& spec, const spaces::MultiDiscreteKind& multi) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  auto dt = numpy_dtype(spec.dtype);
  if (!dt) return py_error();
  auto nvec = int_array_of_shape(numpy.get(), spec, multi.nvec, dt->get());
  if (!nvec) return py_error();
  PyRef args = PyRef::steal(PyTuple_Pack(1, nvec->get()));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "dtype", dt->get()));
  if (!args || !kwargs) return py_error();
  if (!multi.start.empty()) {
    // start gets the same shape and dtype as nvec, so the two line up element by element.
    auto start = int_array_of_shape(numpy.get(), spec, multi.start, dt->get());
    if (!start || PyDict_SetItemString(kwargs.get(), "start", start->get()) != 0) return py_error();
  }
  return call_class(module, "MultiDiscrete", args.get(), kwargs.get());
}

// Every argument goes by keyword, and the charset is always given, so the space does not depend on
// the default of the installed class.
PyResult<PyRef> gym_text(PyObject* module, const spaces::TextKind& text) {
  auto charset = str_from_utf8(text.charset.empty() ? kPrintable : std::string_view(text.charset));
  if (!charset) return py_error();
  PyRef empty = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{sLsLsO}", "min_length", static_cast<long long>(text.min_length),
                                            "max_length", static_cast<long long>(text.max_length), "charset",
                                            charset->get()));
  if (!empty || !kwargs) return py_error();
  return call_class(module, "Text", empty.get(), kwargs.get());
}

PyResult<PyRef> gym_dict(PyObject* module, const spaces::DictKind& dict) {
  // keys and spaces are parallel vectors indexed together below; unequal lengths would read past
  // the end of the shorter one.
  if (dict.keys.size() != dict.spaces.size()) return raise(PyExc_ValueError, "DictSpec.keys/spaces length mismatch");
  PyRef members = PyRef::steal(PyDict_New());
  if (!members) return py_error();
  for (std::size_t i = 0; i < dict.keys.size(); ++i) {
    // Recurses for the member, which may itself be a Dict or Tuple. PyDict_SetItem adds its own
    // references, so key and member are released normally at the end of each round.
    auto member = spec_to_gym_space(dict.spaces[i]);
    auto key = str_from_utf8(dict.keys[i]);
    if (!member || !key || PyDict_SetItem(members.get(), key->get(), member->get()) != 0) return py_error();
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, members.get()));
  if (!args) return py_error();
  return call_class(module, "Dict", args.get(), nullptr);
}

PyResult<PyRef> gym_tuple(PyObject* module, const spaces::TupleKind& tuple) {
  PyRef members = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(tuple.spaces.size())));
  if (!members) return py_error();
  for (std::size_t i = 0; i < tuple.spaces.size(); ++i) {
    auto member = spec_to_gym_space(tuple.spaces[i]);
    if (!member) return py_error();
    // PyTuple_SET_ITEM takes over the reference, so release() gives it up; keeping it too would
    // free the member twice.
    PyTuple_SET_ITEM(members.get(), static_cast<Py_ssize_t>(i), member->release());
  }
  // The members tuple is wrapped in a one-element tuple so that the class receives it as a single
  // argument, not as one argument per member.
  PyRef args = PyRef::steal(PyTuple_Pack(1, members.get()));
  if (!args) return py_error();
  return call_class(module, "Tuple", args.get(), nullptr);
}

// ---- From a space object -------------------------------------------------------

PyResult<spaces::SpaceSpec> validated(std::expected<SpaceSpec, spaces::ValidationError> built) {
  if (!built) return raise(PyExc_ValueError, spaces::fmt_validation_error(built.error()));
  return std::move(*built);
}

PyResult<PyRef> attribute(PyObject* object, const char* name) {
  return new_or_error(PyObject_GetAttrString(object, name));
}

// The attribute as a 64-bit integer, or `fallback` when reading or
// converting it fails (that error dropped).
std::int64_t int_attribute_or(PyObject* object, const char* name, std::int64_t fallback) {
  auto value = attribute(object, name);
  if (value) {
    if (auto number = convert_int64(value->get())) return *number;
  }
  // Reached when the attribute is missing and when it does not convert; a leftover exception would
  // make later C API calls look as if they had failed.
  PyErr_Clear();
  return fallback;
}

// The strict counterpart of int_attribute_or, for attributes without a sensible default such as n
// and max_length.
PyResult<std::int64_t> int_attribute(PyObject* object, const char* name) {
  auto value = attribute(object, name);
  if (!value) return py_error();
  return convert_int64(value->get());
}

// Reads the dimensions one by one through the index protocol, so NumPy integers are accepted and a
// float is a TypeError. The unsigned conversion refuses a negative dimension with OverflowError.
PyResult<std::vector<std::int64_t>> box_shape(PyObject* box) {
  auto shape = attribute(box, "shape");
  if (!shape) return py_error();
  PyRef iterator = PyRef::steal(PyObject_GetIter(shape->get()));
  if (!iterator) return py_error();
  std::vector<std::int64_t> dims;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) return py_error();
    const unsigned long long dim = PyLong_AsUnsignedLongLong(index.get());
    // The largest unsigned value doubles as the error marker, so only a pending exception proves a
    // failure.
    if (dim == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
    dims.push_back(static_cast<std::int64_t>(dim));
  }
  // Tells the normal end of the iteration from an iterator that raised, which would otherwise
  // yield a truncated shape.
  if (PyErr_Occurred()) return py_error();
  return dims;
}

// Shape and dtype are read before the bounds because gym_box_bounds broadcasts to the one and
// chooses between bytes and doubles by the other.
PyResult<SpaceSpec> box_from_gym(PyObject* box) {
  auto shape = box_shape(box);
  if (!shape) return py_error();
  auto dtype_object = attribute(box, "dtype");
  if (!dtype_object) return py_error();
  auto dtype = dtype_from_py(dtype_object->get());
  if (!dtype) return py_error();
  auto low = attribute(box, "low");
  if (!low) return py_error();
  auto high = attribute(box, "high");
  if (!high) return py_error();
  auto bounds = gym_box_bounds(low->get(), high->get(), *shape, *dtype);
  if (!bounds) return py_error();
  return SpaceSpec{std::move(*shape), spaces::BoxKind{std::move(*bounds)}, *dtype};
}

// n is required, while a missing or unreadable start counts as 0. The spec has an empty shape,
// being a single value, and its dtype is Int64 whatever the space says.
PyResult<SpaceSpec> discrete_from_gym(PyObject* discrete) {
  auto n = int_attribute(discrete, "n");
  if (!n) return py_error();
  const std::int64_t start = int_attribute_or(discrete, "start", 0);
  return SpaceSpec{{}, spaces::DiscreteKind{*n, start}, spaces::DType::Int64};
}

// Tries n as an integer, then as a sequence of integers, then as the result of its tolist(). Each
// failed attempt is cleared before the next one starts, so the caller sees only the error of the
// last.
PyResult<SpaceSpec> multi_binary_from_gym(PyObject* multi_binary) {
  auto n = attribute(multi_binary, "n");
  if (!n) return py_error();
  if (auto count = convert_int64(n->get())) {
    auto args = spaces::multi_binary_shape(*count);
    return validated(spaces::multi_binary_spec(std::move(args.shape), args.dtype));
  }
  PyErr_Clear();
  auto dims = convert_int64_list(n->get());
  if (!dims) {
    PyErr_Clear();
    auto listed = call_method(n->get(), interned<"tolist">());
    if (!listed) return py_error();
    dims = convert_int64_list(listed->get());
    if (!dims) return py_error();
  }
  // The list forms give the dimensions directly, so the dtype is set here; the integer form above
  // takes shape and dtype together from multi_binary_shape.
  return validated(spaces::multi_binary_spec(std::move(*dims), spaces::DType::Uint8));
}

// A MultiDiscrete's nvec or start: its shape and its values in C order.
struct IntArray {
  // One entry for a flat sequence, two for rows. Both vectors are empty when the space has no
  // start.
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;
};
using IntArrayRead = std::expected<IntArray, spaces::ValidationError>;

// Rows of equal length into shape [rows, columns] and the values in order.
IntArrayRead rectangular_matrix(const std::vector<std::vector<std::int64_t>>& rows) {
  IntArray matrix{{0, 0}, {}};
  // Leaves before rows.front() is touched, with shape [0, 0] and no values.
  if (rows.empty()) return matrix;
  const std::size_t columns = rows.front().size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The first row sets the width. Rows {2, 3} and {4, 5, 6} are refused with row 1 having 3
    // columns where 2 are expected.
    if (rows[i].size() != columns) {
      return std::unexpected(spaces::ValidationError{
          "MultiDiscrete",
          fmt::format("matrix rows must be rectangular: row {} has {} columns, expected {}", i, rows[i].size(), columns)});
    }
    // Appending row after row gives C order: {2, 3} and {4, 5} become 2, 3, 4, 5 with shape [2,
    // 2].
    matrix.values.insert(matrix.values.end(), rows[i].begin(), rows[i].end());
  }
  matrix.shape = {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(columns)};
  return matrix;
}

// `object` (through its tolist() when it has one) as a flat sequence of
// integers, else as rows of them; a str is refused.
PyResult<IntArrayRead> int_array_from_gym(PyObject* object) {
  PyRef array = PyRef::borrow(object);
  auto tolist = lookup_attr(array.get(), interned<"tolist">());
  if (!tolist) return py_error();
  // An empty reference means that there is no tolist, as with a plain list, and the object is then
  // read as it is.
  if (*tolist) {
    auto listed = new_or_error(PyObject_CallNoArgs(tolist->get()));
    if (!listed) return py_error();
    array = std::move(*listed);
  }
  if (PyUnicode_Check(array.get())) return raise(PyExc_TypeError, kStrAsSequenceText);
  // The flat reading comes first, so [2, 3] has shape [2]. For [[2, 3], [4, 5]] it fails on the
  // first row, and the error is dropped before the rows are tried.
  if (auto flat = convert_int64_list(array.get())) {
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(flat->size())};
    return IntArrayRead(IntArray{std::move(shape), std::move(*flat)});
  }
  PyErr_Clear();
  auto items = sequence_items(array.get());
  if (!items) return py_error();
  // Keeps the sequence alive through the loop, because PySequence_Fast_GET_ITEM only lends its
  // items.
  PyRef owned = PyRef::steal(*items);
  std::vector<std::vector<std::int64_t>> rows;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    auto row = convert_int64_list(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!row) return py_error();
    rows.push_back(std::move(*row));
  }
  return rectangular_matrix(rows);
}

// Gymnasium's start, one first value per element; nothing from a space
// without one (an older Gym) or with None.
PyResult<IntArrayRead> multi_discrete_start_from_gym(PyObject* multi_discrete) {
  auto start = lookup_attr(multi_discrete, interned<"start">());
  if (!start) return py_error();
  // The empty array leaves the spec's start empty, and gym_multi_discrete then omits the keyword
  // when the spec is turned back into a space.
  if (!*start || start->get() == Py_None) return IntArrayRead(IntArray{});
  return int_array_from_gym(start->get());
}

// The space's own integer type, so values travel and arrive as the
// environment made them; Int64 when it names none.
PyResult<spaces::DType> multi_discrete_dtype_from_gym(PyObject* multi_discrete) {
  auto dtype_object = lookup_attr(multi_discrete, interned<"dtype">());
  if (!dtype_object) return py_error();
  if (!*dtype_object || dtype_object->get() == Py_None) return spaces::DType::Int64;
  auto dtype = dtype_from_py(dtype_object->get());
  if (!dtype) return py_error();
  return *dtype == spaces::DType::Unspecified ? spaces::DType::Int64 : *dtype;
}

// Reads nvec, start and dtype in that order and lets multi_discrete_spec check them together.
// Unequal rows in nvec or start leave through validated, which raises them as ValueError.
PyResult<SpaceSpec> multi_discrete_from_gym(PyObject* multi_discrete) {
  auto nvec_object = attribute(multi_discrete, "nvec");
  if (!nvec_object) return py_error();
  auto nvec = int_array_from_gym(nvec_object->get());
  if (!nvec) return py_error();
  if (!*nvec) return validated(std::unexpected(std::move(nvec->error())));
  auto start = multi_discrete_start_from_gym(multi_discrete);
  if (!start) return py_error();
  if (!*start) return validated(std::unexpected(std::move(start->error())));
  auto dtype = multi_discrete_dtype_from_gym(multi_discrete);
  if (!dtype) return py_error();
  return validated(spaces::multi_discrete_spec(std::move((*nvec)->shape), std::move((*nvec)->values), *dtype,
                                               std::move((*start)->values)));
}

// max_length must be present, while min_length falls back to 1 when it cannot be read.
PyResult<SpaceSpec> text_from_gym(PyObject* text) {
  auto max_length = int_attribute(text, "max_length");
  if (!max_length) return py_error();
  const std::int64_t min_length = int_attribute_or(text, "min_length", 1);
  auto charset = gym_text_charset(text);
  if (!charset) return py_error();
  return validated(spaces::text_spec(std::move(*charset), min_length, *max_length));
}

// Declared ahead because the Dict and Tuple readers call it for their members, while its own table
// refers to those readers.
PyResult<SpaceSpec> spec_from_gym_at(PyObject* space, std::size_t depth);

// A Dict or Tuple at `depth` (the root is 1) is read only within the spec
// nesting limit: a space nested without end is refused before its members
// are followed down, instead of using up the native stack.
PyResult<void> check_gym_depth(std::size_t depth, std::string_view kind) {
  // The limit itself is still allowed. Leaf spaces are not counted here, since they have no
  // members to follow.
  if (depth <= spaces::kMaxSpecDepth) return {};
  return raise(PyExc_ValueError, spaces::fmt_validation_error(
                                     {std::string(spaces::kRootPath), spaces::spec_depth_limit_message(kind)}));
}

PyResult<SpaceSpec> dict_from_gym(PyObject* dict, std::size_t depth) {
  if (!check_gym_depth(depth, "Dict")) return py_error();
  auto members = attribute(dict, "spaces");
  if (!members) return py_error();
  if (!expect_dict(members->get())) return py_error();
  // PyDict_Items makes a separate list, so Python code run while a member is read cannot disturb
  // the loop by changing the dict.
  PyRef items = PyRef::steal(PyDict_Items(members->get()));
  if (!items) return py_error();
  // The map orders members by key text, not by their order in the space.
  std::map<std::string, SpaceSpec> specs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // A key whose str() raises becomes the empty text, which the Dict
    // constructor then refuses by name.
    std::string key;
    if (PyRef text = PyRef::steal(PyObject_Str(PyTuple_GET_ITEM(pair, 0)))) {
      if (auto utf8 = str_to_utf8(text.get())) key = std::string(*utf8);
    }
    PyErr_Clear();
    auto spec = spec_from_gym_at(PyTuple_GET_ITEM(pair, 1), depth + 1);
    if (!spec) return py_error();
    // Keys are compared after str(), so 1 and "1" meet under the same text, and the later member
    // replaces the earlier one.
    specs.insert_or_assign(std::move(key), std::move(*spec));
  }
  return validated(spaces::dict_spec(std::move(specs)));
}

PyResult<SpaceSpec> tuple_from_gym(PyObject* tuple, std::size_t depth) {
  if (!check_gym_depth(depth, "Tuple")) return py_error();
  auto members = attribute(tuple, "spaces");
  if (!members) return py_error();
  // The tuple macros below do no type check of their own, so anything but a tuple has to be
  // stopped here.
  if (!expect_tuple(members->get())) return py_error();
  std::vector<SpaceSpec> specs;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members->get()); ++i) {
    auto spec = spec_from_gym_at(PyTuple_GET_ITEM(members->get(), i), depth + 1);
    if (!spec) return py_error();
    spaces::spec_list_push(specs, std::move(*spec));
  }
  return validated(spaces::tuple_spec(std::move(specs)));
}

// Whether `object` is an instance of spaces.<name>; a class the module
// lacks is no match.
PyResult<bool> is_gym_instance(PyObject* module, const char* name, PyObject* object) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(module, name));
  if (!type) {
    PyErr_Clear();
    return false;
  }
  const int match = PyObject_IsInstance(object, type.get());
  // A class can run Python code for an instance check, and -1 reports that this code raised.
  if (match < 0) return py_error();
  return match == 1;
}

}  // namespace

// Prefers gymnasium and falls back to gym when that import fails. With neither importable, the
// caller sees the error for gym. Python caches loaded modules, so calling this again for each
// nested space costs little.
PyResult<PyRef> gym_spaces_module() {
  PyRef module = PyRef::steal(PyImport_ImportModule("gymnasium"));
  if (!module) {
    PyErr_Clear();
    module = PyRef::steal(PyImport_ImportModule("gym"));
    if (!module) return py_error();
  }
  return new_or_error(PyObject_GetAttrString(module.get(), "spaces"));
}

// The module is looked up on each call, so a nested member can be converted without being handed
// it. A spec whose kind was never set is a ValueError.
PyResult<PyRef> spec_to_gym_space(const SpaceSpec& spec) {
  auto module = gym_spaces_module();
  if (!module) return py_error();
  PyObject* spaces_module = module->get();
  return std::visit(
      [&](const auto& kind) -> PyResult<PyRef> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, std::monostate>) {
          return raise(PyExc_ValueError, "spec missing");
        } else if constexpr (std::is_same_v<Kind, spaces::BoxKind>) {
          return gym_box(spaces_module, spec, kind);
        } else if constexpr (std::is_same_v<Kind, spaces::DiscreteKind>) {
          return gym_discrete(spaces_module, kind);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiBinaryKind>) {
          return gym_multi_binary(spaces_module, spec);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiDiscreteKind>) {
          return gym_multi_discrete(spaces_module, spec, kind);
        } else if constexpr (std::is_same_v<Kind, spaces::TextKind>) {
          return gym_text(spaces_module, kind);
        } else {
          // Only Dict and Tuple reach this point, and only they recurse. The guard lives until the
          // builder returns, so deep nesting ends in a Python error instead of exhausting the
          // native stack.
          auto guard = RecursionGuard::enter(" while converting a space to Gym");
          if (!guard) return py_error();
          if constexpr (std::is_same_v<Kind, spaces::DictKind>) {
            return gym_dict(spaces_module, kind);
          } else {
            return gym_tuple(spaces_module, kind);
          }
        }
      },
      spec.kind);
}

namespace {

// Gives a reader that needs no depth the signature the table expects. The reader is a template
// argument, so each use is a distinct plain function that fits a function pointer.
template <PyResult<SpaceSpec> (*Read)(PyObject*)>
PyResult<SpaceSpec> leaf_reader(PyObject* space, std::size_t) {
  return Read(space);
}

PyResult<SpaceSpec> spec_from_gym_at(PyObject* space, std::size_t depth) {
  // An object that already carries a spec returns it directly, before any Gym import, so this
  // route works without Gym installed.
  if (auto carried = extract_space_spec(space)) return std::move(*carried);
  auto module = gym_spaces_module();
  if (!module) return py_error();
  using Reader = PyResult<SpaceSpec> (*)(PyObject*, std::size_t);
  static constexpr std::pair<const char*, Reader> kReaders[] = {
      {"Box", leaf_reader<box_from_gym>},
      {"Discrete", leaf_reader<discrete_from_gym>},
      {"MultiBinary", leaf_reader<multi_binary_from_gym>},
      {"MultiDiscrete", leaf_reader<multi_discrete_from_gym>},
      {"Text", leaf_reader<text_from_gym>},
      {"Dict", dict_from_gym},
      {"Tuple", tuple_from_gym},
  };
  // The first class that matches wins, and instances of subclasses match too. A class missing from
  // an older Gym is passed over.
  for (const auto& [name, reader] : kReaders) {
    auto match = is_gym_instance(module->get(), name, space);
    if (!match) return py_error();
    if (!*match) continue;
    // Taken before the reader runs and held until it returns, so it covers the members that a Dict
    // or Tuple reader follows. It works by the interpreter's recursion limit, alongside the fixed
    // limit on depth.
    auto guard = RecursionGuard::enter(" while converting a Gym space");
    if (!guard) return py_error();
    return reader(space, depth);
  }
  // No class matched, so the error names the object's type by its short name, without the module.
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(space)));
  if (!type_name) return py_error();
  auto text = str_to_utf8(type_name.get());
  if (!text) return py_error();
  return raise(PyExc_TypeError, fmt::format("Unsupported space type: {}", *text));
}

}  // namespace

// The root counts as depth 1, which is the numbering check_gym_depth expects; each member is read
// one deeper than its container.
PyResult<SpaceSpec> spec_from_gym_space(PyObject* space) { return spec_from_gym_at(space, 1); }

}  // namespace tavrel::python
