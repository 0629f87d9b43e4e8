// Copying byte ranges end to end into one destination, spread over the
// data-parallel pool when there is enough to copy: one thread does not
// reach the memory bandwidth of a large copy (a 64 MiB observation, a
// message received in a thousand slices).
//
// The destination is cut into chunks of kGatherChunk bytes, each copied by
// whichever thread claims it; the bytes written never depend on the
// schedule. Below kParallelGatherMinBytes, or on a pool without workers,
// the caller copies alone.
#pragma once

#include <cstddef>
#include <span>

#include "base/parallel_pool.h"

namespace tavrel::base {

inline constexpr std::size_t kParallelGatherMinBytes = std::size_t{4} << 20;
inline constexpr std::size_t kGatherChunk = std::size_t{1} << 20;

// Writes the pieces one after the other from `out`, which has room for the
// sum of their sizes; empty pieces are allowed. Returns when every byte is
// written.
void gather_copy(std::span<const std::span<const std::byte>> pieces, std::byte* out,
                 ParallelPool& pool = ParallelPool::global());

// The same for one range.
void gather_copy(std::span<const std::byte> from, std::byte* out, ParallelPool& pool = ParallelPool::global());

}  // namespace tavrel::base
