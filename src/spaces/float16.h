// IEEE 754 half precision: conversions between the 16-bit interchange format
// and double precision.
#pragma once

#include <cstdint>

namespace tavrel::spaces {

// The half-precision bits nearest to x, ties to even, computed from the exact
// double in one rounding step (going through float first would round twice
// and get values just above a half-way point wrong). Magnitudes beyond the
// half range become infinity of the same sign; NaN stays NaN, quiet, with the
// sign and the top payload bits kept.
std::uint16_t float16_from_double(double x);

// The exact double value of a half-precision number, subnormals and
// infinities included; a NaN gives a quiet NaN.
double float16_to_double(std::uint16_t bits);

}  // namespace tavrel::spaces
