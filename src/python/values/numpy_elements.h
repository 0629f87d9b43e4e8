// The elements of a one-axis NumPy array read straight from its buffer:
// float64 rewards, bool flags, int64 choices of a vector step. The array's
// items are NumPy scalars that read as exactly these values, so the lanes
// need not become Python objects one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/core/python_api.h"

namespace tavrel::python {

// The elements of an array of NumPy's own type (not a subclass) with one
// axis, C-ordered, of the named element type; nullopt, with no error set,
// for anything else.
std::optional<std::vector<double>> numpy_float64_elements(PyObject* object);
std::optional<std::vector<bool>> numpy_bool_elements(PyObject* object);
std::optional<std::vector<std::int64_t>> numpy_int64_elements(PyObject* object);

}  // namespace tavrel::python
