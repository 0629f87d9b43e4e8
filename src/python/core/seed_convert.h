// The one conversion of the seeds a caller hands to an environment: the
// client objects' reset and the local runs' per-episode seeds.
//
// A seed travels as an unsigned 64-bit number and reaches the environment's
// reset as the same int the caller gave, so every seed must be an int from
// 0 to 2^64 - 1. Anything else that is an int (a negative one above all,
// which would otherwise wrap or be reported one way and sent another) is
// refused before anything is sent, with ValueError
// "seed {value} is out of range: a seed is an integer from 0 to 18446744073709551615".
// A value that is not an int at all fails the index protocol's TypeError.
// Errors are left set for the caller, which adds the parameter note.
#pragma once

#include <cstdint>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<std::uint64_t> convert_seed(PyObject* object);

// A sequence of seeds (a str is refused as sequence_items refuses it).
PyResult<std::vector<std::uint64_t>> convert_seed_list(PyObject* object);

}  // namespace tavrel::python
