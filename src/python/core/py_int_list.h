// A Python list or tuple of ints from 64-bit integers: shapes, nvec rows
// and dims handed to Python as plain lists, shapes handed to NumPy as
// tuples. Needs the lock.
#pragma once

#include <cstdint>
#include <span>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"

namespace tavrel::python {

PyResult<PyRef> int64_list(std::span<const std::int64_t> values);
PyResult<PyRef> int64_tuple(std::span<const std::int64_t> values);

}  // namespace tavrel::python
