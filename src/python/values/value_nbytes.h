// The payload size of a space value, as the phase profiler counts bytes.
#pragma once

#include <cstdint>

#include "spaces/value_tree.h"

namespace tavrel::python {

// Tensors by their byte length, MultiBinary flags and text by their length,
// 8 bytes per number (a Discrete value, each MultiDiscrete element), Dict
// and Tuple values the sum of their members. Saturates; never fails.
std::uint64_t value_nbytes(const spaces::ValueTree& value);

}  // namespace tavrel::python
