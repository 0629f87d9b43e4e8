// The distance between two model outputs, as the statefulness probe reads
// it: two answers to the same input that differ betray hidden state.
#pragma once

#include <optional>

#include "adapters/adapter_value.h"

namespace tavrel::adapters {

// The largest absolute difference between matching numbers of `a` and `b`,
// or nothing when their structures differ. Tensors must have exactly the
// same shape (element types may differ) and are read as 64-bit floats;
// Numbers compare directly; Lists need the same length and Maps the same
// keys, every member pair having a distance. Empty tensors, lists and maps
// give 0; Text and Bytes give nothing. A NaN difference never becomes the
// maximum.
std::optional<double> value_max_abs_diff(const Value& a, const Value& b);

}  // namespace tavrel::adapters
