// Exact ordering of two scalars, as the Box bound checks need it.
#pragma once

#include <compare>

#include "spaces/dtype.h"
#include "spaces/scalar.h"

namespace tavrel::spaces {

// a relative to b: less, equivalent, greater or unordered. A Bool counts as
// the integer 0 or 1. Integers compare as signed 64-bit values, or unsigned
// when `dtype` is Uint64. Floats use the IEEE comparison (NaN is unordered).
// An integer against a float is exact: the integer is never rounded to a
// float, so 2^63-1 is less than 2^63 and 2 is less than 2.5. Swapping the
// arguments swaps less and greater.
std::partial_ordering compare_scalars(const Scalar& a, const Scalar& b, DType dtype);

}  // namespace tavrel::spaces
