/*
 * Translates Box bounds between NumPy and the spec's bound forms, in both directions. On the way
 * in, low and high are broadcast to the Box's shape, then read as raw element bytes for bool and
 * integer dtypes or as doubles otherwise, and stored in the most compact form that fits. On the
 * way out, a visit over the stored form rebuilds two full arrays of the spec's shape and dtype. A
 * failing step returns an empty result and leaves the Python exception set, so callers stop at the
 * first failure.
 */
#include "python/gym/gym_box_bounds.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "python/core/py_attr.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/spaces/spec_details.h"
#include "python/values/dtype_names.h"

namespace tavrel::python {
namespace {

using spaces::DType;

// Casts one broadcast side to dt and copies out its elements in C order. A broadcast array may
// repeat a single stored element through zero strides, so ascontiguousarray first lays out every
// element in memory.
PyResult<std::vector<std::byte>> typed_bound_bytes(PyObject* numpy, PyObject* bound, PyObject* dt) {
  auto cast = call_method(bound, interned<"astype">(), {dt});
  if (!cast) return py_error();
  auto contiguous = call_method(numpy, interned<"ascontiguousarray">(), {cast->get()});
  if (!contiguous) return py_error();
  return tobytes_copy(contiguous->get());
}

// Compares each later element with the first, byte for byte. With size 2, the bytes 05 00 05 00
// repeat and 05 00 06 00 do not. Empty input returns true, so the caller must rule it out first,
// and size must be positive for the loop to advance.
bool repeats_first_element(std::span<const std::byte> bytes, std::size_t size) {
  for (std::size_t at = size; at + size <= bytes.size(); at += size) {
    if (std::memcmp(bytes.data(), bytes.data() + at, size) != 0) return false;
  }
  return true;
}

// Appends value to out as one number if it converts to a float, else walks it as an iterable and
// recurses into its items, which yields C order for a nested array. A str is turned away first
// because iterating one gives strs again, without end.
PyResult<void> flatten_float_bound(PyObject* value, std::vector<double>& out) {
  if (PyUnicode_Check(value)) return raise(PyExc_TypeError, "Box bounds must be numbers, got str");
  const double number = PyFloat_AsDouble(value);
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending exception
  // tells them apart. No exception may be pending on entry.
  if (!(number == -1.0 && PyErr_Occurred())) {
    out.push_back(number);
    return {};
  }
  PyErr_Clear();
  auto guard = RecursionGuard::enter(" while reading Box bounds");
  if (!guard) return py_error();
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return py_error();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!flatten_float_bound(item.get(), out)) return py_error();
  }
  // PyIter_Next returns null at the end and on an error alike; this check keeps a failed iteration
  // from passing as a short bound.
  if (PyErr_Occurred()) return py_error();
  return {};
}

// Bit patterns are compared instead of values, so 0.0 and -0.0 count as different while NaNs with
// the same bits count as equal. An empty list gives true.
bool all_bits_equal(const std::vector<double>& values) {
  for (const double value : values) {
    if (std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(values.front())) return false;
  }
  return true;
}

// Picks the form for two flat sides. Unbounded is tested first because infinite sides would also
// pass as uniform, and two empty sides land there too. Lows {-1, -1} with highs {1, 1} become
// uniform (-1, 1); lows {0, -1} with the same highs stay elementwise.
spaces::BoxBounds float_bounds(std::vector<double> low, std::vector<double> high) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  bool unbounded = true;
  for (const double value : low) unbounded = unbounded && value == -kInf;
  for (const double value : high) unbounded = unbounded && value == kInf;
  if (unbounded) return spaces::UnboundedBounds{};
  if (!low.empty() && !high.empty() && all_bits_equal(low) && all_bits_equal(high)) {
    return spaces::UniformBounds{low.front(), high.front()};
  }
  return spaces::ElementwiseBounds{std::move(low), std::move(high)};
}

// numpy.frombuffer(bytes, dtype=dt).copy().reshape(shape).
PyResult<PyRef> bound_array_from_bytes(PyObject* numpy, std::span<const std::byte> bytes, PyObject* dt,
                                       PyObject* shape) {
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return py_error();
  PyRef function = PyRef::steal(PyObject_GetAttr(numpy, interned<"frombuffer">()));
  if (!function) return py_error();
  PyRef args = PyRef::steal(PyTuple_Pack(1, data.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dt) != 0) return py_error();
  PyRef array = PyRef::steal(PyObject_Call(function.get(), args.get(), kwargs.get()));
  if (!array) return py_error();
  // frombuffer gives a read-only view of the bytes object; the copy is writable and owns its
  // memory.
  auto copy = call_method(array.get(), interned<"copy">());
  if (!copy) return py_error();
  return call_method(copy->get(), interned<"reshape">(), {shape});
}

}  // namespace

PyResult<spaces::BoxBounds> gym_box_bounds(PyObject* low, PyObject* high, std::span<const std::int64_t> shape,
                                           DType dtype) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  auto dims = int64_list(shape);
  if (!dims) return py_error();
  PyRef sides[2];
  PyObject* given[2] = {low, high};
  // Scalars, lists and arrays all become arrays of the full shape here: a low of -1 with shape [2]
  // reads as [-1, -1]. A bound that cannot broadcast to the shape ends with NumPy's error.
  for (int i = 0; i < 2; ++i) {
    auto array = call_method(numpy.get(), interned<"asarray">(), {given[i]});
    if (!array) return py_error();
    auto broadcast = call_method(numpy.get(), interned<"broadcast_to">(), {array->get(), dims->get()});
    if (!broadcast) return py_error();
    sides[i] = std::move(*broadcast);
  }
  // Integers stay as bytes because a double holds whole numbers exactly only up to 2^53, so a
  // large int64 bound could change on its way through the float path.
  if (dtype == DType::Bool || spaces::is_integer_dtype(dtype)) {
    auto dt = numpy_dtype(dtype);
    if (!dt) return py_error();
    auto low_bytes = typed_bound_bytes(numpy.get(), sides[0].get(), dt->get());
    if (!low_bytes) return py_error();
    auto high_bytes = typed_bound_bytes(numpy.get(), sides[1].get(), dt->get());
    if (!high_bytes) return py_error();
    const std::size_t size = spaces::element_size(dtype);
    // Both sides must repeat before either is shortened, since one form covers the pair. For int16
    // and shape [3], low 0 and high 5 take 6 bytes each and are cut to 2; if only low repeats,
    // both keep all 6.
    if (!low_bytes->empty() && !high_bytes->empty() && repeats_first_element(*low_bytes, size) &&
        repeats_first_element(*high_bytes, size)) {
      low_bytes->resize(size);
      high_bytes->resize(size);
      return spaces::TypedUniformBounds{std::move(*low_bytes), std::move(*high_bytes)};
    }
    return spaces::TypedElementwiseBounds{std::move(*low_bytes), std::move(*high_bytes)};
  }
  std::vector<double> flat[2];
  for (int i = 0; i < 2; ++i) {
    if (!flatten_float_bound(sides[i].get(), flat[i])) return py_error();
  }
  return float_bounds(std::move(flat[0]), std::move(flat[1]));
}

namespace {

// NumPy fills an integer or bool array from an infinite bound with a
// warning at most and one arbitrary value (the minimum of int64, or True),
// which would make a Box of zero width; an unbounded integer or bool Box is
// refused by naming its low bound instead. (Finite bounds are all such a
// Box can otherwise carry: validation refuses infinite integer bounds.)
PyResult<void> check_bounds_fit(const spaces::BoxBounds& bounds, spaces::DType dtype) {
  if (dtype != spaces::DType::Bool && !spaces::is_integer_dtype(dtype)) return {};
  if (!std::holds_alternative<spaces::UnboundedBounds>(bounds)) return {};
  return raise(PyExc_ValueError, fmt::format("Box low bound -inf cannot be held by dtype {}", dtype_numpy_name(dtype)));
}

}  // namespace

PyResult<std::pair<PyRef, PyRef>> gym_box_bound_arrays(const spaces::SpaceSpec& spec, const spaces::BoxKind& box) {
  if (!check_bounds_fit(box.bounds, spec.dtype)) return py_error();
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  auto dt = numpy_dtype(spec.dtype);
  if (!dt) return py_error();
  auto shape = int64_list(spec.shape);
  if (!shape) return py_error();
  auto full = [&](PyObject* fill) { return call_method(numpy.get(), interned<"full">(), {shape->get(), fill, dt->get()}); };
  // Builds an array from values in C order. Their number must equal the product of the shape's
  // dimensions, or reshape raises.
  auto float_array = [&](const std::vector<double>& values) -> PyResult<PyRef> {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return py_error();
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = PyFloat_FromDouble(values[i]);
      if (item == nullptr) return py_error();
      // PyList_SET_ITEM takes over the reference to item, so it must not be released here. If a
      // later item fails, the list is freed with its unfilled slots still null, which Python
      // allows.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    auto array = call_method(numpy.get(), interned<"array">(), {list.get(), dt->get()});
    if (!array) return py_error();
    return call_method(array->get(), interned<"reshape">(), {shape->get()});
  };
  using Pair = std::pair<PyRef, PyRef>;
  // Joins two results, failing if either failed. The branches below check low before they build
  // high, so that no further Python call runs while an exception is pending.
  auto pair = [](PyResult<PyRef> low, PyResult<PyRef> high) -> PyResult<Pair> {
    if (!low || !high) return py_error();
    return Pair(std::move(*low), std::move(*high));
  };
  return std::visit(
      [&](const auto& bounds) -> PyResult<Pair> {
        using Bounds = std::decay_t<decltype(bounds)>;
        if constexpr (std::is_same_v<Bounds, std::monostate>) {
          return raise(PyExc_ValueError, "missing bounds");
        } else if constexpr (std::is_same_v<Bounds, spaces::UnboundedBounds>) {
          PyRef inf = PyRef::steal(PyObject_GetAttr(numpy.get(), interned<"inf">()));
          if (!inf) return py_error();
          auto negative = call_method(inf.get(), interned<"__neg__">());
          if (!negative) return py_error();
          auto low = full(negative->get());
          if (!low) return py_error();
          return pair(std::move(low), full(inf.get()));
        } else if constexpr (std::is_same_v<Bounds, spaces::UniformBounds>) {
          PyRef low_value = PyRef::steal(PyFloat_FromDouble(bounds.low));
          PyRef high_value = PyRef::steal(PyFloat_FromDouble(bounds.high));
          if (!low_value || !high_value) return py_error();
          auto low = full(low_value.get());
          if (!low) return py_error();
          return pair(std::move(low), full(high_value.get()));
        } else if constexpr (std::is_same_v<Bounds, spaces::ElementwiseBounds>) {
          auto low = float_array(bounds.low);
          if (!low) return py_error();
          return pair(std::move(low), float_array(bounds.high));
        } else if constexpr (std::is_same_v<Bounds, spaces::TypedUniformBounds>) {
          // The stored element is decoded as an array of shape [1], and its item 0 is a NumPy
          // scalar of the exact dtype. Filling from that scalar avoids a detour through double,
          // which would round an int64 such as 2^53 + 1.
          PyRef one = PyRef::steal(Py_BuildValue("[i]", 1));
          if (!one) return py_error();
          auto side = [&](const spaces::Bytes& bytes) -> PyResult<PyRef> {
            auto array = bound_array_from_bytes(numpy.get(), bytes, dt->get(), one.get());
            if (!array) return py_error();
            PyRef first = PyRef::steal(PySequence_GetItem(array->get(), 0));
            if (!first) return py_error();
            return full(first.get());
          };
          auto low = side(bounds.low);
          if (!low) return py_error();
          return pair(std::move(low), side(bounds.high));
        } else {
          auto low = bound_array_from_bytes(numpy.get(), bounds.low, dt->get(), shape->get());
          if (!low) return py_error();
          return pair(std::move(low), bound_array_from_bytes(numpy.get(), bounds.high, dt->get(), shape->get()));
        }
      },
      box.bounds);
}

}  // namespace tavrel::python
