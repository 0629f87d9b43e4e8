// Uniform integers from a WordSource: inclusive and exclusive 64-bit ranges
// and indices into a collection.
//
// The method is a widening multiply: the high half of word x range is the
// offset. When the low half lies so high that the discarded fraction could
// still carry into the offset, one more word decides the carry. This is not
// exactly unbiased, but the number of words consumed and every result are
// fixed, which is what reproducible samples need.
#pragma once

#include <cassert>
#include <cstdint>

#include "spaces/random_words.h"

namespace tavrel::spaces {

namespace uniform_internal {

// An offset in [0, range) for range >= 1, from one or two draw_u64.
template <WordSource R>
std::uint64_t offset_below_u64(R& rng, std::uint64_t range) {
  const unsigned __int128 product = static_cast<unsigned __int128>(rng.draw_u64()) * range;
  auto offset = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  // 0 - range is 2^64 - range modulo 2^64.
  if (low > 0 - range) {
    const auto next_high = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(rng.draw_u64()) * range) >> 64);
    // low + next_high reaching 2^64 shows up as unsigned wrap-around.
    if (static_cast<std::uint64_t>(low + next_high) < low) ++offset;
  }
  return offset;
}

// The same method on 32-bit words, for 1 <= range < 2^32.
template <WordSource R>
std::uint32_t offset_below_u32(R& rng, std::uint32_t range) {
  const std::uint64_t product = static_cast<std::uint64_t>(rng.draw_u32()) * range;
  auto offset = static_cast<std::uint32_t>(product >> 32);
  const auto low = static_cast<std::uint32_t>(product);
  if (low > static_cast<std::uint32_t>(0u - range)) {
    const auto next_high = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(rng.draw_u32()) * range) >> 32);
    if (static_cast<std::uint32_t>(low + next_high) < low) ++offset;
  }
  return offset;
}

}  // namespace uniform_internal

// A value in [lo, hi], both inclusive. Requires lo <= hi. The full 64-bit
// span (lo = INT64_MIN, hi = INT64_MAX) is one draw_u64 read as signed; any
// other range takes one draw_u64, and a second one in rare cases.
template <WordSource R>
std::int64_t uniform_int(R& rng, std::int64_t lo, std::int64_t hi) {
  assert(lo <= hi);
  const std::uint64_t range =
      static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  if (range == 0) return static_cast<std::int64_t>(rng.draw_u64());
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) +
                                   uniform_internal::offset_below_u64(rng, range));
}

// A value in [start, end). Requires start < end. Same words and results as
// uniform_int(rng, start, end - 1).
template <WordSource R>
std::int64_t uniform_int_exclusive(R& rng, std::int64_t start, std::int64_t end) {
  assert(start < end);
  const std::uint64_t range =
      static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                   uniform_internal::offset_below_u64(rng, range));
}

// A value in [0, n). Requires n >= 1. Below 2^32 it runs on draw_u32 (one
// word, rarely two); from 2^32 up it is the 64-bit method.
template <WordSource R>
std::uint64_t uniform_index(R& rng, std::uint64_t n) {
  assert(n >= 1);
  if (n < (std::uint64_t{1} << 32)) {
    return uniform_internal::offset_below_u32(rng, static_cast<std::uint32_t>(n));
  }
  return uniform_internal::offset_below_u64(rng, n);
}

}  // namespace tavrel::spaces
