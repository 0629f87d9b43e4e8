// Sampling a Box: one random element between two bounds, and a whole Box
// tensor element by element in flat C order.
//
// Integer element types draw uniform integers between the rounded-in bounds;
// every other type draws a double: uniform between two finite bounds, an
// exponential tail beyond a single finite bound, a standard normal when
// neither side is bounded. An unbounded side of a 64-bit integer type stops
// at 2^53 (so the values survive a round trip through a double).
#pragma once

#include <cstdint>
#include <expected>

#include "spaces/chacha_rng.h"
#include "spaces/dtype.h"
#include "spaces/sample_error.h"
#include "spaces/scalar.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/validation_error.h"

namespace tavrel::spaces {

// The range an unbounded side of an integer Box stands for.
struct IntegerSampleLimits {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};

// The type's own range for Uint8..Uint32 and Int8..Int32; [0, 2^53] for
// Uint64 and [-2^53, 2^53] for Int64. {0, 0} for a non-integer dtype.
IntegerSampleLimits integer_sample_limits(DType dtype);

// One element. A bound is finite when it is neither infinite nor NaN.
// - Integer dtypes: lo = ceil(low) (or the lower limit when low is not
//   finite), hi = floor(high) (or the upper limit); lo > hi fails with
//   IntegerLowAboveHigh showing the bounds as received. Otherwise lo and hi
//   are truncated to int64 with saturation and the element is
//   Int(uniform_int(lo, hi)): one draw_u64, rarely two. Finite bounds are not
//   clamped to the type, so a value outside it keeps the type's low bits once
//   encoded.
// - Every other dtype (Bool, floats, Unspecified) draws a double x:
//   both finite: low > high fails with LowAboveHigh, a difference beyond the
//   largest double fails with RangeTooWide (nothing drawn), else
//   uniform_double (one draw_u64); only low finite: exponential_above; only
//   high finite: exponential_below (one draw_u64 each); neither:
//   standard_normal (two draw_u64). The element is Bool(round-half-away(x) !=
//   0) for Bool, else Float(x).
std::expected<Scalar, SampleError> draw_box_element(SampleRng& rng, double low, double high,
                                                    DType dtype);

// draw_box_element with its failure as a ValidationError at "$".
std::expected<Scalar, ValidationError> sample_box_element(SampleRng& rng, double low,
                                                          double high, DType dtype);

// A random value of a Box spec: a C-order tensor of the spec's shape whose
// element type is the spec's dtype, or Float32 for Unspecified. Shape errors
// (a negative dimension, an element count or byte size beyond 64 bits) are
// found before anything is drawn and carry the TensorError text. Elements are
// drawn in flat order with box_element_bounds and draw_box_element under the
// spec's own dtype, stopping at the first failure (the draws made stay
// consumed). A zero dimension gives an empty tensor without any draw.
// `spec` must hold a BoxKind.
std::expected<Tensor, SampleError> sample_box(const SpaceSpec& spec, SampleRng& rng);

}  // namespace tavrel::spaces
