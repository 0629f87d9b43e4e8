/*
 * Turns a space value and its spec into Python objects by walking the two together. value_to_py
 * picks the case from the spec's kind, makes ints and strs itself, recurses through decode_dict
 * and decode_tuple, and gives array-like kinds to the leaf callback it passes down unchanged. The
 * leaves either build a Tensor or reduce the value to C-ordered bytes, which leaf_bytes_to_py
 * turns into a NumPy array, a Tensor or a scalar. Failures come back as py_error() with the Python
 * exception set, so callers return at once instead of raising again.
 */
#include "python/values/value_decode.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "python/core/py_attr.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/tensor/tensor_build.h"
#include "python/tensor/tensor_object.h"
#include "python/values/array_leaf_encode.h"
#include "python/values/dtype_names.h"
#include "python/values/filled_tensor.h"
#include "python/values/numpy_objects.h"
#include "spaces/aligned_bytes.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor_gather.h"

namespace tavrel::python {
namespace {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;

// Refuses a negative dimension, then returns a copy of the shape that the caller may move from. A
// zero dimension passes, since an empty array has a valid shape.
PyResult<std::vector<std::int64_t>> nonnegative_shape(const SpaceSpec& spec) {
  for (const std::int64_t dim : spec.shape) {
    if (dim < 0) return raise(PyExc_ValueError, fmt::format("negative shape dimension: {}", dim));
  }
  return spec.shape;
}

// Copies the bytes into storage the Tensor owns, because both callers pass a view of a vector that
// does not outlive their return.
PyResult<PyRef> tensor_from_leaf_bytes(std::span<const std::byte> bytes, const SpaceSpec& spec) {
  auto shape = nonnegative_shape(spec);
  if (!shape) return py_error();
  return py_tensor_from_filled(spaces::AlignedBytes::copy_of(bytes), std::move(*shape), spec.dtype);
}

}  // namespace

std::vector<std::byte> multi_binary_to_bytes(const std::vector<std::uint8_t>& flags, DType spec_dtype) {
  const DType dtype = leaf_dtype(spec_dtype);
  std::vector<std::byte> bytes;
  // One-byte types keep the flag byte unconverted, so a stored 2 would stay 2 here.
  if (spaces::element_size(dtype) == 1) {
    bytes.reserve(flags.size());
    for (const std::uint8_t flag : flags) bytes.push_back(static_cast<std::byte>(flag));
    return bytes;
  }
  // Wider types: flags 1, 0, 1 under float32 become 1.0, 0.0, 1.0, so three flag bytes give 12
  // element bytes.
  bytes.reserve(flags.size() * spaces::element_size(dtype));
  for (const std::uint8_t flag : flags) spaces::push_scalar(bytes, spaces::Scalar::from_int(flag), dtype);
  return bytes;
}

namespace {

// Walks the spec's keys, not the value's members: this fixes the insertion order of the Python
// dict, and a member the spec does not name is left out without an error.
PyResult<PyRef> decode_dict(const spaces::ValueDict& members, const spaces::DictKind& kind, const ArrayLeafFn& leaf) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = kind.keys[i];
    const auto found = members.find(key);
    if (found == members.end()) return raise(PyExc_KeyError, fmt::format("missing Tavrel dict key '{}'", key));
    auto member = value_to_py(found->second, kind.spaces[i], leaf);
    if (!member) return py_error();
    auto key_object = str_from_utf8(key);
    // PyDict_SetItem takes references of its own, so key_object and member still release theirs at
    // the end of the pass.
    if (!key_object || PyDict_SetItem(dict.get(), key_object->get(), member->get()) != 0) return py_error();
  }
  return dict;
}

PyResult<PyRef> decode_tuple(const spaces::ValueList& members, const spaces::TupleKind& kind, const ArrayLeafFn& leaf) {
  if (members.size() != kind.spaces.size()) {
    return raise(PyExc_ValueError,
                 fmt::format("tuple arity mismatch: expected {}, got {}", kind.spaces.size(), members.size()));
  }
  // A new tuple's slots are null and its deallocation skips null slots, so an early return may
  // drop it half filled.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(members.size())));
  if (!tuple) return py_error();
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto member = value_to_py(members[i], kind.spaces[i], leaf);
    if (!member) return py_error();
    // PyTuple_SET_ITEM steals the reference, hence release(); get() would leave two owners of one
    // reference.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), member->release());
  }
  return tuple;
}

PyResult<PyRef> kind_mismatch() { return raise(PyExc_TypeError, "space/value kind mismatch"); }

// The NumPy form of leaf_bytes_to_py: one numpy.ndarray(shape, dtype,
// buffer) call over a new bytes object (which makes the array read-only),
// the element count and shape worked out here from the byte length.
PyResult<PyRef> numpy_leaf_array(PyObject* numpy, std::span<const std::byte> bytes, const SpaceSpec& spec) {
  const std::size_t item_size = spaces::element_size(leaf_dtype(spec.dtype));
  // Ten bytes of float32 would leave half an element over, and the shape below is worked out from
  // whole elements only.
  if (bytes.size() % item_size != 0) return raise(PyExc_ValueError, "buffer size must be a multiple of element size");
  const std::uint64_t n = bytes.size() / item_size;
  std::vector<std::int64_t> target;
  // One element under a rank-0 spec leaves target empty, which makes a rank-0 array whose item()
  // is returned at the end.
  const bool scalar = spec.shape.empty() && n == 1;
  if (!spec.shape.empty()) {
    auto m = spec_element_count(spec);
    if (!m) return py_error();
    // With shape (2, 3), m is 6: 6 elements give (2, 3), 24 give (4, 2, 3) and 7 give the flat
    // (7,). The test for a zero m comes before the modulo, which would otherwise divide by zero.
    if (n == *m) {
      target = spec.shape;
    } else if (*m != 0 && n % *m == 0) {
      target.push_back(static_cast<std::int64_t>(n / *m));
      target.insert(target.end(), spec.shape.begin(), spec.shape.end());
    } else {
      target.push_back(static_cast<std::int64_t>(n));
    }
  } else if (!scalar) {
    target.push_back(static_cast<std::int64_t>(n));
  }
  PyObject* ndarray = numpy_ndarray_type(numpy);
  if (ndarray == nullptr) return py_error();
  PyObject* dtype = numpy_dtype_object(numpy, spec.dtype);
  if (dtype == nullptr) return py_error();
  auto shape = int64_tuple(target);
  if (!shape) return py_error();
  // The copy into a bytes object frees the array from the lifetime of the span; NumPy keeps the
  // bytes object as the array's base.
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return py_error();
  // Vectorcall arguments are borrowed: shape and data must stay alive in their locals until the
  // call returns.
  std::array<PyObject*, 3> args{shape->get(), dtype, data.get()};
  PyRef array = PyRef::steal(PyObject_Vectorcall(ndarray, args.data(), args.size(), nullptr));
  if (!array) return py_error();
  if (scalar) return call_method(array.get(), interned<"item">());
  return array;
}

// The Tensor form of leaf_bytes_to_py.
PyResult<PyRef> tensor_leaf_object(std::span<const std::byte> bytes, const SpaceSpec& spec) {
  auto shape = nonnegative_shape(spec);
  if (!shape) return py_error();
  auto m = spec_element_count(spec);
  if (!m) return py_error();
  const DType dtype = leaf_dtype(spec.dtype);
  const std::uint64_t h = bytes.size() / spaces::element_size(dtype);
  if (h == *m && !shape->empty()) {
    return py_tensor_from_filled(spaces::AlignedBytes::copy_of(bytes), std::move(*shape), dtype);
  }
  if (h == *m) {
    // Only a rank-0 shape arrives here, since equal counts with axes returned above, so the result
    // is a plain Python scalar and not a Tensor.
    auto elements = spaces::typed_elements(bytes, dtype);
    if (!elements) return raise(PyExc_ValueError, spaces::fmt_scalar_error(elements.error()));
    if (elements->empty()) return raise(PyExc_ValueError, "expected one decoded scalar");
    return scalar_to_py(elements->front(), dtype);
  }
  std::vector<std::int64_t> target;
  // For shape (2,), 6 elements give (3, 2) and 5 give (5,); a zero m goes to the flat case before
  // any modulo by zero.
  if (*m != 0 && h % *m == 0) {
    target.push_back(static_cast<std::int64_t>(h / *m));
    target.insert(target.end(), shape->begin(), shape->end());
  } else {
    target.push_back(static_cast<std::int64_t>(h));
  }
  return py_tensor_from_filled(spaces::AlignedBytes::copy_of(bytes), std::move(target), dtype);
}

}  // namespace

PyResult<PyRef> tensor_array_leaf(const ValueTree& value, const SpaceSpec& spec) {
  if (const spaces::Tensor* tensor = value.as_tensor()) return py_tensor_new(*tensor);
  if (const auto* flags = value.as_multi_binary()) {
    return tensor_from_leaf_bytes(multi_binary_to_bytes(*flags, spec.dtype), spec);
  }
  if (const auto* choices = value.as_multi_discrete()) {
    auto bytes = multi_discrete_to_bytes(*choices, spec.dtype);
    if (!bytes) return py_error();
    return tensor_from_leaf_bytes(std::move(*bytes), spec);
  }
  return kind_mismatch();
}

PyResult<PyRef> numpy_or_tensor_array_leaf(const ValueTree& value, const SpaceSpec& spec, bool native_values) {
  if (const spaces::Tensor* tensor = value.as_tensor()) {
    // Gathers a strided tensor into C order. The result stays in a local because the span passed
    // on may point into it.
    const auto bytes = spaces::contiguous_bytes(*tensor);
    return leaf_bytes_to_py(bytes.span(), spec, native_values);
  }
  if (const auto* flags = value.as_multi_binary()) {
    return leaf_bytes_to_py(multi_binary_to_bytes(*flags, spec.dtype), spec, native_values);
  }
  if (const auto* choices = value.as_multi_discrete()) {
    auto bytes = multi_discrete_to_bytes(*choices, spec.dtype);
    if (!bytes) return py_error();
    return leaf_bytes_to_py(*bytes, spec, native_values);
  }
  return kind_mismatch();
}

ArrayLeafFn tensor_leaf_fn() { return tensor_array_leaf; }

ArrayLeafFn numpy_or_tensor_leaf_fn(bool native_values) {
  // native_values is captured by value, as the returned function outlives this call.
  return [native_values](const ValueTree& value, const SpaceSpec& spec) {
    return numpy_or_tensor_array_leaf(value, spec, native_values);
  };
}

PyResult<PyRef> value_to_py(const ValueTree& value, const SpaceSpec& spec, const ArrayLeafFn& leaf) {
  return std::visit(
      [&](const auto& kind) -> PyResult<PyRef> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, spaces::BoxKind>) {
          // The leaves here choose by the value's kind, not the spec's, so the two are compared
          // first; otherwise flags under a Box spec would be decoded without complaint.
          if (value.kind() != spaces::ValueKind::Tensor) return kind_mismatch();
          return leaf(value, spec);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiBinaryKind>) {
          if (value.kind() != spaces::ValueKind::MultiBinary) return kind_mismatch();
          return leaf(value, spec);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiDiscreteKind>) {
          if (value.kind() != spaces::ValueKind::MultiDiscrete) return kind_mismatch();
          return leaf(value, spec);
        } else if constexpr (std::is_same_v<Kind, spaces::DiscreteKind>) {
          const std::int64_t* number = value.as_discrete();
          if (number == nullptr) return kind_mismatch();
          PyObject* object = PyLong_FromLongLong(*number);
          if (object == nullptr) return py_error();
          return PyRef::steal(object);
        } else if constexpr (std::is_same_v<Kind, spaces::TextKind>) {
          const std::string* text = value.as_text();
          if (text == nullptr) return kind_mismatch();
          return str_from_utf8(*text);
        } else if constexpr (std::is_same_v<Kind, spaces::DictKind>) {
          const spaces::ValueDict* members = value.as_dict();
          if (members == nullptr) return kind_mismatch();
          return decode_dict(*members, kind, leaf);
        } else if constexpr (std::is_same_v<Kind, spaces::TupleKind>) {
          const spaces::ValueList* members = value.as_tuple();
          if (members == nullptr) return kind_mismatch();
          return decode_tuple(*members, kind, leaf);
        } else {
          return kind_mismatch();
        }
      },
      spec.kind);
}

PyResult<PyRef> leaf_bytes_to_py(std::span<const std::byte> bytes, const SpaceSpec& spec, bool native_values) {
  if (!native_values) {
    // A null result means NumPy cannot be used, and control falls through to the Tensor form.
    if (PyRef numpy = import_numpy_or_none()) return numpy_leaf_array(numpy.get(), bytes, spec);
  }
  return tensor_leaf_object(bytes, spec);
}

PyResult<std::vector<std::byte>> multi_discrete_to_bytes(std::span<const std::int64_t> values, DType dtype) {
  auto bytes = spaces::ints_to_bytes(values, leaf_dtype(dtype));
  if (!bytes) return raise(PyExc_ValueError, spaces::fmt_scalar_error(bytes.error()));
  return std::move(*bytes);
}

PyResult<PyRef> scalar_to_py(const spaces::Scalar& scalar, DType dtype) {
  PyObject* object = nullptr;
  switch (scalar.kind()) {
    case spaces::ScalarKind::Bool:
      object = PyBool_FromLong(scalar.as_bool() ? 1 : 0);
      break;
    case spaces::ScalarKind::Int:
      // A Uint64 element can exceed the signed 64-bit maximum: 2^63 has no long long form, so that
      // type takes the unsigned route from accessor to constructor.
      object = dtype == DType::Uint64 ? PyLong_FromUnsignedLongLong(scalar.as_uint())
                                      : PyLong_FromLongLong(scalar.as_int());
      break;
    case spaces::ScalarKind::Float:
      object = PyFloat_FromDouble(scalar.as_float());
      break;
  }
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

}  // namespace tavrel::python
