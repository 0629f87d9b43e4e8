/*
 * Turns Python arguments into SpaceSpec objects. The builders share one path: vectorcall_entry
 * binds the arguments to a signature, they are converted one after another, and the typed values
 * go to a spec constructor, whose refusal becomes a ValueError in finish_space_spec. The gym
 * function instead receives a ready spec from its conversion and wraps it directly. Conversion
 * stops at the first failure and returns null with the Python exception set. The definition table
 * near the end is what registration walks to put the functions on the module.
 */
#include "python/spaces/space_spec_functions.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/gym/gym_spaces.h"
#include "python/spaces/space_spec_object.h"
#include "python/spaces/spec_details.h"

namespace tavrel::python {
namespace {

using spaces::DType;

// Last step of the builders: passes the new object's reference to the caller, or returns null once
// the refusal has been raised.
PyObject* finished(std::expected<spaces::SpaceSpec, spaces::ValidationError> built) {
  auto object = finish_space_spec(std::move(built));
  return object ? object->release() : nullptr;
}

// The value is null when the caller left dtype out, so parse_spec_dtype gets the fallback along
// with it. The fallback depends on the kind: Float32 for box, Uint8 for multi-binary, Int64 for
// discrete and multi-discrete.
PyResult<DType> dtype_param(PyObject* value, DType fallback) {
  return convert_param(value, "dtype", [&](PyObject* given) { return parse_spec_dtype(given, fallback); });
}

// Truncated toward zero, saturating at the 64-bit limits.
std::int64_t truncate_bound(double value) {
  // 2^63 is exact as a double, but the largest int64, 2^63 - 1, is not, hence >= on the upper
  // side. -2^63 is itself a valid int64, so the lower test is strict. For example, -2.7 gives -2
  // and 1e19 gives 9223372036854775807. NaN would slip past both tests into an undefined cast, so
  // callers must pass finite values, as box_bounds_for does.
  constexpr double kTwo63 = 9223372036854775808.0;
  const double whole = std::trunc(value);
  if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

// Chooses the form of the bounds. Minus to plus infinity is unbounded whatever the dtype. Integer
// bounds need two finite limits and a Bool or integer dtype: low -1.5 and high 3.9 become -1 and 3
// for Int64, but stay doubles for Float32.
spaces::BoxBoundsInput box_bounds_for(double low, double high, DType dtype) {
  if (low == -std::numeric_limits<double>::infinity() && high == std::numeric_limits<double>::infinity()) {
    return spaces::UnboundedBounds{};
  }
  const bool integral = dtype == DType::Bool || spaces::is_integer_dtype(dtype);
  // A range open on one side, such as 0 to infinity, stays in doubles even for an integer dtype,
  // because infinity has no int64 form. A NaN limit takes this path too and never reaches
  // truncate_bound.
  if (!std::isfinite(low) || !std::isfinite(high) || !integral) return spaces::UniformBounds{low, high};
  return spaces::IntUniformBounds{truncate_bound(low), truncate_bound(high)};
}

constexpr std::array<std::string_view, 4> kBoxParams{"low", "high", "shape", "dtype"};
// The 3 covers low, high and shape, which must be given; dtype may be left out.
constexpr Signature kBoxSignature{"box_space_spec", kBoxParams, 3, {}};

PyObject* box_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kBoxSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // Arguments are converted in signature order, so when several are bad
                            // the error concerns the first of them.
                            auto low = convert_param(bound[0], "low", convert_float);
                            if (!low) return nullptr;
                            auto high = convert_param(bound[1], "high", convert_float);
                            if (!high) return nullptr;
                            auto shape = convert_param(bound[2], "shape", convert_int64_list);
                            if (!shape) return nullptr;
                            auto dtype = dtype_param(bound[3], DType::Float32);
                            if (!dtype) return nullptr;
                            // The dtype has to be known before the bounds are built, since it
                            // decides whether they are truncated to integers.
                            return finished(
                                spaces::box_spec(std::move(*shape), *dtype, box_bounds_for(*low, *high, *dtype)));
                          });
}

constexpr std::array<std::string_view, 3> kDiscreteParams{"n", "start", "dtype"};
constexpr Signature kDiscreteSignature{"discrete_space_spec", kDiscreteParams, 1, {}};

PyObject* discrete_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kDiscreteSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto n = convert_param(bound[0], "n", convert_int64);
                            if (!n) return nullptr;
                            std::int64_t start = 0;
                            // Only omission selects the default of 0. An explicit None is not null
                            // and goes to convert_int64 like any other value.
                            if (bound[1] != nullptr) {
                              auto given = convert_param(bound[1], "start", convert_int64);
                              if (!given) return nullptr;
                              start = *given;
                            }
                            auto dtype = dtype_param(bound[2], DType::Int64);
                            if (!dtype) return nullptr;
                            // No limits are checked here: n and start are passed on as given, and
                            // a refusal by discrete_spec comes back as a ValueError.
                            return finished(spaces::discrete_spec(*n, start, *dtype));
                          });
}

constexpr std::array<std::string_view, 2> kMultiBinaryParams{"shape", "dtype"};
constexpr Signature kMultiBinarySignature{"multi_binary_space_spec", kMultiBinaryParams, 1, {}};

PyObject* multi_binary_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kMultiBinarySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto shape = convert_param(bound[0], "shape", convert_int64_list);
                            if (!shape) return nullptr;
                            auto dtype = dtype_param(bound[1], DType::Uint8);
                            if (!dtype) return nullptr;
                            return finished(spaces::multi_binary_spec(std::move(*shape), *dtype));
                          });
}

constexpr std::array<std::string_view, 2> kMultiDiscreteParams{"nvec", "dtype"};
constexpr Signature kMultiDiscreteSignature{"multi_discrete_space_spec", kMultiDiscreteParams, 1, {}};

PyObject* multi_discrete_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kMultiDiscreteSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto nvec = convert_param(bound[0], "nvec", convert_int64_list);
                            if (!nvec) return nullptr;
                            auto dtype = dtype_param(bound[1], DType::Int64);
                            if (!dtype) return nullptr;
                            // The spec is one-dimensional with one position per entry: nvec [3, 4,
                            // 5] gives shape [3], and an empty nvec gives [0]. The size has to be
                            // read before the call below moves nvec away.
                            std::vector<std::int64_t> shape{static_cast<std::int64_t>(nvec->size())};
                            return finished(spaces::multi_discrete_spec(std::move(shape), std::move(*nvec), *dtype));
                          });
}

constexpr std::array<std::string_view, 3> kTextParams{"max_length", "min_length", "charset"};
constexpr Signature kTextSignature{"text_space_spec", kTextParams, 1, {}};

PyObject* text_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTextSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto max_length = convert_param(bound[0], "max_length", convert_int64);
                            if (!max_length) return nullptr;
                            // Left out, the minimum is 1 and not 0, so the empty text lies below
                            // the default range.
                            std::int64_t min_length = 1;
                            if (bound[1] != nullptr) {
                              auto given = convert_param(bound[1], "min_length", convert_int64);
                              if (!given) return nullptr;
                              min_length = *given;
                            }
                            std::string charset;
                            // Unlike min_length, charset treats None as if it had been left out.
                            if (PyObject* given = bound.unless_none(2)) {
                              auto text = convert_param(given, "charset", convert_str);
                              if (!text) return nullptr;
                              charset = std::move(*text);
                            }
                            // The order differs from the Python signature: the minimum comes
                            // before the maximum. Both are int64, so the compiler would not notice
                            // a swap.
                            return finished(spaces::text_spec(std::move(charset), min_length, *max_length));
                          });
}

PyResult<std::map<std::string, spaces::SpaceSpec>> dict_entries(PyObject* entries) {
  if (!expect_dict(entries)) return py_error();
  // The items are copied into a list of their own first. Extracting a spec may read a `spec`
  // attribute and so run Python code, which could change the dict during the loop; the list also
  // keeps the borrowed keys and values alive.
  PyRef items = PyRef::steal(PyDict_Items(entries));
  if (!items) return py_error();
  std::map<std::string, spaces::SpaceSpec> members;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto key = convert_str(PyTuple_GET_ITEM(pair, 0));
    if (!key) return py_error();
    auto spec = extract_space_spec(PyTuple_GET_ITEM(pair, 1));
    // extract_space_spec leaves no exception behind, so one is raised here, with the key to point
    // at the bad entry.
    if (!spec) return raise(PyExc_TypeError, "dict entry " + *key + " is not a Tavrel space or SpaceSpec");
    // The map sorts by key, so the dict's insertion order is lost: {"b": x, "a": y} is passed on
    // as a, then b. If two keys convert to the same string, the later one wins.
    members.insert_or_assign(std::move(*key), std::move(*spec));
  }
  return members;
}

constexpr std::array<std::string_view, 1> kDictParams{"entries"};
constexpr Signature kDictSignature{"dict_space_spec", kDictParams, 1, {}};

PyObject* dict_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kDictSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto members = convert_param(bound[0], "entries", dict_entries);
                            if (!members) return nullptr;
                            return finished(spaces::dict_spec(std::move(*members)));
                          });
}

// Takes any iterable, not just a tuple; a generator is used up by the call. One bad item fails the
// whole conversion, and the members gathered so far are dropped.
PyResult<std::vector<spaces::SpaceSpec>> tuple_members(PyObject* spaces_object) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(spaces_object));
  if (!iterator) return py_error();
  std::vector<spaces::SpaceSpec> members;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto spec = extract_space_spec(item.get());
    if (!spec) return raise(PyExc_TypeError, "tuple item is not a Tavrel space or SpaceSpec");
    spaces::spec_list_push(members, std::move(*spec));
  }
  // PyIter_Next returns null both at the end and when the iterator raises, so the pending
  // exception must be checked before the members count as complete.
  if (PyErr_Occurred()) return py_error();
  return members;
}

constexpr std::array<std::string_view, 1> kTupleParams{"spaces"};
constexpr Signature kTupleSignature{"tuple_space_spec", kTupleParams, 1, {}};

PyObject* tuple_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTupleSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto members = convert_param(bound[0], "spaces", tuple_members);
                            if (!members) return nullptr;
                            return finished(spaces::tuple_spec(std::move(*members)));
                          });
}

constexpr std::array<std::string_view, 1> kFromGymParams{"space"};
constexpr Signature kFromGymSignature{"space_spec_from_gym_space", kFromGymParams, 1, {}};

PyObject* space_spec_from_gym_space(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kFromGymSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // The conversion yields a finished spec or a Python exception, so
                            // there is no ValidationError to translate and the spec does not pass
                            // through `finished`.
                            auto spec = spec_from_gym_space(bound[0]);
                            if (!spec) return nullptr;
                            auto object = py_space_spec_new(std::move(*spec));
                            return object ? object->release() : nullptr;
                          });
}

// Both flags are needed: METH_KEYWORDS is what makes CPython pass kwnames to a fast-call function.
constexpr int kVectorFlags = METH_FASTCALL | METH_KEYWORDS;

// Function objects keep pointing at their entry, so the table has static storage. It has no null
// entry at the end, because it is handed out as a span that carries its length, and the
// registration loop would try to add such an entry as a function.
PyMethodDef kSpaceSpecFunctions[] = {
    {"space_spec_from_gym_space", as_py_cfunction<space_spec_from_gym_space>(), kVectorFlags,
     "space_spec_from_gym_space(space)\n--\n\n"},
    {"box_space_spec", as_py_cfunction<box_space_spec>(), kVectorFlags,
     "box_space_spec(low, high, shape, dtype=None)\n--\n\n"},
    {"discrete_space_spec", as_py_cfunction<discrete_space_spec>(), kVectorFlags,
     "discrete_space_spec(n, start=0, dtype=None)\n--\n\n"},
    {"multi_binary_space_spec", as_py_cfunction<multi_binary_space_spec>(), kVectorFlags,
     "multi_binary_space_spec(shape, dtype=None)\n--\n\n"},
    {"multi_discrete_space_spec", as_py_cfunction<multi_discrete_space_spec>(), kVectorFlags,
     "multi_discrete_space_spec(nvec, dtype=None)\n--\n\n"},
    {"text_space_spec", as_py_cfunction<text_space_spec>(), kVectorFlags,
     "text_space_spec(max_length, min_length=1, charset=None)\n--\n\n"},
    {"dict_space_spec", as_py_cfunction<dict_space_spec>(), kVectorFlags, "dict_space_spec(entries)\n--\n\n"},
    {"tuple_space_spec", as_py_cfunction<tuple_space_spec>(), kVectorFlags, "tuple_space_spec(spaces)\n--\n\n"},
};

}  // namespace

// Taken by value so that the built spec can be moved, not copied, into the new object.
PyResult<PyRef> finish_space_spec(std::expected<spaces::SpaceSpec, spaces::ValidationError> built) {
  if (!built) return raise(PyExc_ValueError, spaces::fmt_validation_error(built.error()));
  return py_space_spec_new(std::move(*built));
}

// The span views the static table, so it stays valid after the call, and its entries are the
// table's own and not copies.
std::span<PyMethodDef> space_spec_function_definitions() { return kSpaceSpecFunctions; }

}  // namespace tavrel::python
