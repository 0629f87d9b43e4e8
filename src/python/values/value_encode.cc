/*
 * Turns Python objects into space values, led by the spec: encode_py_value picks the encoder from
 * the spec's kind, and the Dict and Tuple encoders call it again for their members. The array-like
 * kinds share a first step, encode_array_leaf, which yields element bytes in the spec's type, and
 * differ in how they read those bytes back. py_to_value runs checked_value once, on the finished
 * top-level value, so nothing inside the encoders may count on that check having been made. An
 * error stops the walk and drops what was built so far.
 */
#include "python/values/value_encode.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

#include "base/float_text.h"
#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/values/array_leaf_encode.h"
#include "python/values/normalize_py_value.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor.h"
#include "spaces/value_check.h"

namespace tavrel::python {
namespace {

using spaces::SpaceSpec;
using spaces::ValueTree;

// A whole float into 64 bits, saturating at both ends.
std::int64_t saturate_to_int64(double whole) {
  // 2^63 is exact as a double while the int64 maximum is not, so the upper test is >= on 2^63. The
  // lower bound -2^63 fits in 64 bits, so only values below it saturate. NaN passes both tests and
  // must be kept out by callers.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

PyResult<ValueTree> encode_discrete(PyObject* value) {
  auto normal = normalize_py_value(value);
  if (!normal) return py_error();
  PyObject* object = normal->get();
  // Bools come first and are read by truth value, so the result does not depend on NumPy's bool
  // supporting the index protocol.
  if (PyBool_Check(object) || is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return py_error();
    return ValueTree::discrete(truth);
  }
  if (PyRef index = PyRef::steal(PyNumber_Index(object))) {
    const long long integer = PyLong_AsLongLong(index.get());
    // -1 is both a valid integer and the error mark, so the error state decides. An int too large
    // for 64 bits falls through to the float path and saturates: 2**70 ends as the int64 maximum.
    if (!(integer == -1 && PyErr_Occurred())) return ValueTree::discrete(integer);
  }
  // Clears the failed index or the overflow; a stale error would make a genuine -1.0 below look
  // like a failed conversion.
  PyErr_Clear();
  const double number = PyFloat_AsDouble(object);
  if (number == -1.0 && PyErr_Occurred()) return py_error();
  // 3.0 passes as 3; 2.5, infinities and NaN stop here, which also keeps NaN away from
  // saturate_to_int64.
  if (!std::isfinite(number) || number != std::trunc(number)) {
    return raise(PyExc_ValueError,
                 fmt::format("Discrete value must be an integer, got {}", base::format_float_plain(number)));
  }
  return ValueTree::discrete(saturate_to_int64(number));
}

PyResult<ValueTree> encode_box(PyObject* value, const SpaceSpec& spec, bool native_values) {
  auto bytes = encode_array_leaf(value, spec, native_values);
  if (!bytes) return py_error();
  auto tensor = spaces::tensor_from_shared(std::move(*bytes), spec.shape, spec.dtype);
  if (!tensor) return raise(PyExc_ValueError, "invalid box value: " + spaces::fmt_tensor_error(tensor.error()));
  return ValueTree::tensor(std::move(*tensor));
}

bool scalar_is_nonzero(const spaces::Scalar& scalar) {
  switch (scalar.kind()) {
    case spaces::ScalarKind::Bool:
      return scalar.as_bool();
    case spaces::ScalarKind::Int:
      // The zero test does not depend on sign, so the unsigned reading serves signed types too: -1
      // is still nonzero.
      return scalar.as_uint() != 0;
    case spaces::ScalarKind::Float:
      // NaN counts as set, as in Python, where bool(nan) is true; -0.0 counts as zero.
      return scalar.as_float() != 0.0 || std::isnan(scalar.as_float());
  }
  return false;
}

// The value model keeps one flag byte per element whatever the spec's
// element type. One-byte elements are kept as they are, so the value check
// refuses a 2 (or an int8 -1) as Gym's MultiBinary does, instead of it
// passing as a 1; wider elements (specs that validation refuses) are read
// as that type and each becomes one 0/1 byte.
PyResult<ValueTree> encode_multi_binary(PyObject* value, const SpaceSpec& spec, bool native_values) {
  auto bytes = encode_array_leaf(value, spec, native_values);
  if (!bytes) return py_error();
  const spaces::DType dtype = leaf_dtype(spec.dtype);
  std::vector<std::uint8_t> flags;
  if (spaces::element_size(dtype) == 1) {
    flags.reserve(bytes->size());
    for (const std::byte byte : bytes->span()) flags.push_back(std::to_integer<std::uint8_t>(byte));
    return ValueTree::multi_binary(std::move(flags));
  }
  // float32 elements 0.0, 0.5 and 2.0 come in as 12 bytes and leave as the flags 0, 1, 1.
  auto elements = spaces::typed_elements(bytes->span(), dtype);
  if (!elements) return raise(PyExc_ValueError, spaces::fmt_scalar_error(elements.error()));
  flags.reserve(elements->size());
  for (const spaces::Scalar& element : *elements) flags.push_back(scalar_is_nonzero(element) ? 1 : 0);
  return ValueTree::multi_binary(std::move(flags));
}

std::int64_t scalar_as_choice(const spaces::Scalar& scalar) {
  switch (scalar.kind()) {
    case spaces::ScalarKind::Bool:
      return scalar.as_bool() ? 1 : 0;
    case spaces::ScalarKind::Int:
      return scalar.as_int();
    case spaces::ScalarKind::Float: {
      const double number = scalar.as_float();
      // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2. NaN is caught first because it
      // passes both saturation tests and its conversion to an integer is undefined.
      return std::isnan(number) ? 0 : saturate_to_int64(std::trunc(number));
    }
  }
  return 0;
}

PyResult<ValueTree> encode_multi_discrete(PyObject* value, const SpaceSpec& spec, bool native_values) {
  auto bytes = encode_array_leaf(value, spec, native_values);
  if (!bytes) return py_error();
  auto elements = spaces::typed_elements(bytes->span(), leaf_dtype(spec.dtype));
  if (!elements) return raise(PyExc_ValueError, spaces::fmt_scalar_error(elements.error()));
  std::vector<std::int64_t> choices;
  choices.reserve(elements->size());
  for (const spaces::Scalar& element : *elements) choices.push_back(scalar_as_choice(element));
  return ValueTree::multi_discrete(std::move(choices));
}

PyResult<ValueTree> encode_text(PyObject* value) {
  auto normal = normalize_py_value(value);
  if (!normal) return py_error();
  if (!PyUnicode_Check(normal->get())) return raise_not_an_instance(normal->get(), "str");
  auto text = str_to_utf8(normal->get());
  if (!text) return py_error();
  // The text is copied into a string of its own, since the value outlives `normal`.
  return ValueTree::text(std::string(*text));
}

PyResult<ValueTree> encode_dict(PyObject* value, const spaces::DictKind& kind, bool native_values) {
  auto normal = normalize_py_value(value);
  if (!normal) return py_error();
  PyObject* dict = normal->get();
  if (!PyDict_Check(dict)) return raise_not_an_instance(dict, "dict");
  spaces::ValueDict members;
  const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto key = str_from_utf8(kind.keys[i]);
    if (!key) return py_error();
    // PyDict_GetItemWithError returns a borrowed reference, so it goes through PyRef::borrow;
    // PyRef::steal would give away a reference the dict still owns.
    PyRef member = PyRef::borrow(PyDict_GetItemWithError(dict, key->get()));
    if (!member) {
      // Null means either an absent key or a lookup that raised, for example in a key's __eq__;
      // only the first becomes the KeyError below.
      if (PyErr_Occurred()) return py_error();
      return raise(PyExc_KeyError, fmt::format("missing dict key '{}'", kind.keys[i]));
    }
    auto encoded = encode_py_value(member.get(), kind.spaces[i], native_values);
    if (!encoded) return py_error();
    members.insert_or_assign(kind.keys[i], std::move(*encoded));
  }
  return ValueTree::dict(std::move(members));
}

PyResult<ValueTree> encode_tuple(PyObject* value, const spaces::TupleKind& kind, bool native_values) {
  // Unlike Dict and Text, the value is not normalised first. Subclasses such as named tuples pass;
  // other sequences, a str among them, are refused.
  if (!PyTuple_Check(value) && !PyList_Check(value)) {
    return raise(PyExc_TypeError, "Tuple space values must be a tuple or list");
  }
  // Member code may change a list while it is encoded; walk a snapshot.
  PyRef items = PyRef::steal(PySequence_Tuple(value));
  if (!items) return py_error();
  const auto length = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  if (length != kind.spaces.size()) {
    return raise(PyExc_ValueError,
                 fmt::format("Tuple space expected {} items, got {}", kind.spaces.size(), length));
  }
  spaces::ValueList members;
  members.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    auto encoded =
        encode_py_value(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), kind.spaces[i], native_values);
    if (!encoded) return py_error();
    members.push_back(std::move(*encoded));
  }
  return ValueTree::tuple(std::move(members));
}

}  // namespace

PyResult<ValueTree> encode_py_value(PyObject* value, const SpaceSpec& spec, bool native_values) {
  return std::visit(
      [&](const auto& kind) -> PyResult<ValueTree> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, std::monostate>) {
          return raise(PyExc_ValueError, "space spec is missing");
        } else if constexpr (std::is_same_v<Kind, spaces::BoxKind>) {
          return encode_box(value, spec, native_values);
        } else if constexpr (std::is_same_v<Kind, spaces::DiscreteKind>) {
          return encode_discrete(value);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiBinaryKind>) {
          return encode_multi_binary(value, spec, native_values);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiDiscreteKind>) {
          return encode_multi_discrete(value, spec, native_values);
        } else if constexpr (std::is_same_v<Kind, spaces::TextKind>) {
          return encode_text(value);
        } else {
          // Dict and Tuple members recurse through Python objects.
          auto guard = RecursionGuard::enter(" while encoding a space value");
          // The guard has to stay in scope until the nested encoder returns, so that each open
          // Dict or Tuple level is counted while its members are encoded.
          if (!guard) return py_error();
          if constexpr (std::is_same_v<Kind, spaces::DictKind>) {
            return encode_dict(value, kind, native_values);
          } else {
            return encode_tuple(value, kind, native_values);
          }
        }
      },
      spec.kind);
}

PyResult<ValueTree> py_to_value(PyObject* value, const SpaceSpec& spec, bool native_values) {
  auto encoded = encode_py_value(value, spec, native_values);
  if (!encoded) return py_error();
  return checked_value(std::move(*encoded), spec);
}

// Takes its argument by value so that one that passes can be moved back out without copying the
// tree.
PyResult<ValueTree> checked_value(ValueTree value, const SpaceSpec& spec) {
  const spaces::ValueCheck check = spaces::validate_value(spec, value);
  if (check.is_hard()) return raise(PyExc_ValueError, spaces::fmt_validation_error(check.error));
  return value;
}

}  // namespace tavrel::python
