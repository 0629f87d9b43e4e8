// Reading the `low` and `high` of a Gym Box into one of the spec's bound
// forms, and building the bound arrays of a Box from them.
#pragma once

#include <span>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/box_bounds.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

// Both bounds broadcast to `shape`. Bool and integer dtypes keep exact
// element bytes: typed_uniform when every element of each side equals its
// first byte for byte, else typed_elementwise (zero elements included).
// Float dtypes (and Unspecified): unbounded when every low is -inf and
// every high +inf, uniform when each side repeats one bit pattern, else
// elementwise. A str met while flattening float bounds is refused with
// TypeError "Box bounds must be numbers, got str".
PyResult<spaces::BoxBounds> gym_box_bounds(PyObject* low, PyObject* high, std::span<const std::int64_t> shape,
                                           spaces::DType dtype);

// The (low, high) NumPy arrays of a Box spec, of its shape and dtype;
// ValueError "missing bounds" for a Box without bounds, and ValueError
// "Box low bound -inf cannot be held by dtype {name}" for an unbounded bool
// or integer Box.
PyResult<std::pair<PyRef, PyRef>> gym_box_bound_arrays(const spaces::SpaceSpec& spec, const spaces::BoxKind& box);

}  // namespace tavrel::python
