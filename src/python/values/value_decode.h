// Space values into the Python objects user code sees: an int for Discrete,
// a str for Text, a dict for Dict, a tuple for Tuple, and for the
// array-like kinds whatever the caller's array leaf makes (a Tensor, a
// read-only NumPy array, or a Python scalar for a rank-0 shape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/scalar.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::python {

// How an array-like value (Box, MultiBinary, MultiDiscrete; value_to_py
// never calls it for another kind) becomes a Python object.
using ArrayLeafFn = std::function<PyResult<PyRef>(const spaces::ValueTree&, const spaces::SpaceSpec&)>;

// Always a Tensor. A Box value's tensor is wrapped as it is: the same
// storage (no element copied), shape, strides and type; the spec's shape
// plays no part. MultiBinary and MultiDiscrete elements are copied into a
// Tensor of the spec's shape and type.
PyResult<PyRef> tensor_array_leaf(const spaces::ValueTree& value, const spaces::SpaceSpec& spec);

// The value's elements (a Box tensor's bytes read as the spec's type) through
// leaf_bytes_to_py.
PyResult<PyRef> numpy_or_tensor_array_leaf(const spaces::ValueTree& value, const spaces::SpaceSpec& spec,
                                           bool native_values);

// The two leaves as ArrayLeafFn values.
ArrayLeafFn tensor_leaf_fn();
ArrayLeafFn numpy_or_tensor_leaf_fn(bool native_values);

// The Python object of `value` under `spec`; TypeError "space/value kind
// mismatch" for a value of another kind (or a spec without one); a Dict in
// the spec's key order (KeyError "missing Tavrel dict key '{key}'"); a
// Tuple of exactly the spec's count (ValueError "tuple arity mismatch:
// expected {n}, got {m}").
PyResult<PyRef> value_to_py(const spaces::ValueTree& value, const spaces::SpaceSpec& spec, const ArrayLeafFn& leaf);

// C-ordered element bytes of the spec's type as a Python object. With
// `native_values` false and NumPy importable: a read-only array over a new
// bytes object, shaped by the spec when the count fits, with a leading
// axis when it is a whole multiple, else flat; a rank-0 spec with one
// element gives the element's `item()`. Otherwise a Tensor by the same
// shape rules, or for rank 0 the Python scalar of the one element.
PyResult<PyRef> leaf_bytes_to_py(std::span<const std::byte> bytes, const spaces::SpaceSpec& spec, bool native_values);

// The element bytes of MultiDiscrete integers as the spec's type
// (Unspecified as float32).
PyResult<std::vector<std::byte>> multi_discrete_to_bytes(std::span<const std::int64_t> values, spaces::DType dtype);

// The element bytes of MultiBinary flags under the spec's type: the flags
// themselves for a one-byte type, each flag widened to one element of a
// wider type (the value model keeps one flag byte per element).
std::vector<std::byte> multi_binary_to_bytes(const std::vector<std::uint8_t>& flags, spaces::DType dtype);

// One element as a Python bool, int (unsigned for Uint64) or float.
PyResult<PyRef> scalar_to_py(const spaces::Scalar& scalar, spaces::DType dtype);

}  // namespace tavrel::python
