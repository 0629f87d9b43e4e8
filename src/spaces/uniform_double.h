// Uniform doubles from a WordSource: the two unit doubles (52 and 53 bits of
// randomness) and a draw between two finite bounds.
//
// The two unit forms are not interchangeable: each sampler names the one it
// uses, and swapping them changes every sample.
#pragma once

#include <bit>
#include <cstdint>

#include "spaces/random_words.h"

namespace tavrel::spaces {

// A value in [0, 1) from one draw_u64: its top 52 bits become the mantissa of
// a double in [1, 2), minus 1. The result is a multiple of 2^-52.
template <WordSource R>
double unit_double_52(R& rng) {
  constexpr std::uint64_t kExponentOfOne = 0x3ff0000000000000ull;
  return std::bit_cast<double>((rng.draw_u64() >> 12) | kExponentOfOne) - 1.0;
}

// A value in [0, 1) from one draw_u64: its top 53 bits times 2^-53.
template <WordSource R>
double unit_double_53(R& rng) {
  return static_cast<double>(rng.draw_u64() >> 11) * 0x1p-53;
}

// low + (high - low) * u with u = unit_double_52: one draw_u64. The caller
// makes sure both bounds are finite, low <= high and high - low is finite.
template <WordSource R>
double uniform_double(R& rng, double low, double high) {
  return low + (high - low) * unit_double_52(rng);
}

}  // namespace tavrel::spaces
