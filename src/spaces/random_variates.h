// Non-uniform draws from a WordSource: a standard normal variable and
// exponential tails beyond one finite bound.
//
// These go through libm (log, cos, sqrt), so their last bits may differ
// between C libraries; the words consumed and their order never do.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "spaces/random_words.h"
#include "spaces/uniform_double.h"

namespace tavrel::spaces {

namespace variates_internal {
// Keeps log() finite: 1 - u can be as small as 2^-53, never 0, but the floor
// also guards the normal's u1, which can be 0.
inline constexpr double kSmallestNormal = 0x1p-1022;
}  // namespace variates_internal

// low + an exponential variable of rate 1: low - ln(max(1 - u, 2^-1022)),
// u = unit_double_53 (one draw_u64). Never below low.
template <WordSource R>
double exponential_above(R& rng, double low) {
  const double u = unit_double_53(rng);
  return low - std::log(std::max(1.0 - u, variates_internal::kSmallestNormal));
}

// high - an exponential variable of rate 1: high + ln(max(1 - u, 2^-1022)),
// u = unit_double_53 (one draw_u64). Never above high.
template <WordSource R>
double exponential_below(R& rng, double high) {
  const double u = unit_double_53(rng);
  return high + std::log(std::max(1.0 - u, variates_internal::kSmallestNormal));
}

// A standard normal variable by the Box-Muller transform: u1 then u2, both
// unit_double_53 (two draw_u64 in that order), u1 clamped to [2^-1022, 1];
// sqrt(-2 ln u1) * cos(2 pi u2). Only the cosine branch is used; nothing is
// cached between calls.
template <WordSource R>
double standard_normal(R& rng) {
  const double u1 = std::clamp(unit_double_53(rng), variates_internal::kSmallestNormal, 1.0);
  const double u2 = unit_double_53(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace tavrel::spaces
