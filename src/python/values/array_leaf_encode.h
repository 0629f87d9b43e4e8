// Encoding the array-like part of a value (Box, MultiBinary, MultiDiscrete)
// into element bytes of the spec's type: C order, little-endian, the
// Unspecified type written as float32.
//
// Three input families: the module's own Tensor (its storage shared when
// C-ordered, else gathered once), what NumPy turns into an array (an array
// that already is C-ordered of the space's type copied once from its buffer
// without any test; else whole-array integrality and range tests, the range
// test left out when the array's type fits the space's, then one copy from
// the buffer of a C-ordered array of the space's type, or through
// `tobytes`), and plain nested Python sequences (converted element by
// element). The result is not compared with the spec's shape;
// the caller does that when it builds its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/shared_bytes.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "python/values/dtype_names.h"
#include "spaces/dtype.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

// The product of the spec's dimensions, or ValueError "negative shape
// dimension: {d}" / OverflowError "space element count overflows 64 bits".
PyResult<std::size_t> spec_element_count(const spaces::SpaceSpec& spec);

// The element bytes of `value` under `spec`. A Tensor is taken whatever
// `native_values` says; otherwise NumPy is used when `native_values` is
// false and it imports, else the plain walk. Errors (all left set):
//   ValueError "tensor dtype {t} does not match space dtype {s}",
//   "tensor has {n} elements but the space is empty",
//   "tensor element count {n} is not a multiple of the space element count {m}",
//   "float value supplied for integer dtype {name} is not integral",
//   "value supplied for integer dtype {name} is not representable in its range";
//   TypeError "array-like values cannot be dicts"; RecursionError for a
//   structure that nests without end; on the plain walk, ValueError
//   "array-like value has more than {limit} elements" for a value with
//   over kLeafMargin elements more than the space (an endless iterator);
//   and the interpreter's and NumPy's own errors of the conversions,
//   unchanged.
PyResult<base::SharedBytes> encode_array_leaf(PyObject* value, const spaces::SpaceSpec& spec,
                                              bool native_values);

// An array of NumPy's own type whose C-ordered buffer holds elements of
// `dtype`: its bytes, copied once (bool elements as 0 or 1), and its shape.
// Both routes of encode_array_leaf give exactly these bytes for such an
// array, so a caller may take them without asking it anything else.
struct SameTypeArray {
  base::SharedBytes bytes;
  std::vector<std::int64_t> shape;
};

// Nullopt, with no error set, for anything else (a subclass, another type,
// another layout, no buffer) and, when `shape` is given, for an array of
// another shape: nothing is copied then.
std::optional<SameTypeArray> same_type_array(PyObject* value, spaces::DType dtype,
                                             std::optional<std::span<const std::int64_t>> shape = std::nullopt);

// How many leaves beyond the space's element count the plain walk takes
// before it gives up on a value (see collect_leaf_objects).
inline constexpr std::size_t kLeafMargin = std::size_t{1} << 16;

// Appends the scalar leaves of a nested Python structure to `out`, depth
// first in iteration order: a dict is refused, a str or bytes is one leaf,
// an object with `tolist` is walked through its result, lists and tuples
// item by item, other iterables through their iterator (one that yields
// nothing is itself one leaf; one whose iterator cannot be had is one leaf
// too, unless asking raised RecursionError, MemoryError or an exception
// that is no Exception, which is raised), anything else is one leaf. More
// than `limit` leaves stop the walk with ValueError "array-like value has
// more than {limit} elements", so an endless iterator ends.
PyResult<void> collect_leaf_objects(PyObject* value, std::vector<PyRef>& out, std::size_t limit);

}  // namespace tavrel::python
