// Gathers in chunks of the destination.
#include "base/gather_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrel::base {

void gather_copy(std::span<const std::span<const std::byte>> pieces, std::byte* out, ParallelPool& pool) {
  // starts[i] is the offset in the destination where piece i begins. Sizes 3, 0, 5 give 0, 3, 3,
  // so the list never decreases and can be searched by halving.
  std::vector<std::size_t> starts;
  starts.reserve(pieces.size());
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    starts.push_back(total);
    total += piece.size();
  }
  if (total < kParallelGatherMinBytes || pool.thread_count() == 0) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!pieces[i].empty()) std::memcpy(out + starts[i], pieces[i].data(), pieces[i].size());
    }
    return;
  }
  // Rounds up, so 4 MiB and one byte make five chunks, the last of one byte.
  const std::size_t chunks = (total + kGatherChunk - 1) / kGatherChunk;
  pool.run(chunks, [&](std::size_t chunk) {
    std::size_t at = chunk * kGatherChunk;
    const std::size_t end = std::min(total, at + kGatherChunk);
    // The last piece that starts at or before `at`: the one holding it
    // (empty pieces starting there come before it).
    std::size_t p = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    while (at < end) {
      const std::size_t within = at - starts[p];
      // Stops at the end of the chunk or of the piece, whichever is nearer; an empty piece gives 0
      // and is stepped over.
      const std::size_t n = std::min(end - at, pieces[p].size() - within);
      if (n != 0) std::memcpy(out + at, pieces[p].data() + within, n);
      at += n;
      ++p;
    }
    return true;
  });
}

void gather_copy(std::span<const std::byte> from, std::byte* out, ParallelPool& pool) {
  const std::span<const std::byte> one[] = {from};
  gather_copy(one, out, pool);
}

}  // namespace tavrel::base
