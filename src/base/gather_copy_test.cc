/*
 * Compares gather_copy with a plain concatenation built by the test. Each layout of piece sizes
 * runs once on a pool without workers and once on one with two, so both the caller's own copy and
 * the chunked path must give the same bytes.
 */
#include "base/gather_copy.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace gather_copy_test {

// Piece sizes in order; the parallel path starts at kParallelGatherMinBytes.
struct Layout {
  std::string name;
  std::vector<std::size_t> sizes;
};

std::vector<Layout> layouts() {
  constexpr std::size_t kMin = kParallelGatherMinBytes;
  constexpr std::size_t kChunk = kGatherChunk;
  // The layouts fall on both sides of the parallel threshold. The message slices come to 4194304 /
  // 64512 + 3 = 68 pieces of 63 KiB, just over 4 MiB, and chunk ends fall inside slices because 63
  // KiB does not divide 1 MiB.
  return {
      {"nothing", {}},
      {"empty pieces only", {0, 0}},
      {"one small piece", {100}},
      {"small pieces", {1, 0, 7, 300}},
      {"one large piece", {kMin + 12345}},
      {"slices of a received message", std::vector<std::size_t>(kMin / (63 << 10) + 3, 63 << 10)},
      {"empty pieces on chunk boundaries", {kChunk, 0, 0, kChunk, 0, kMin, 0}},
      {"a piece across many chunks between small ones", {3, 3 * kChunk + 5, 1, kMin, 2}},
  };
}

TEST(GatherCopy, WritesThePiecesEndToEndOnEveryPool) {
  ParallelPool none(0);
  ParallelPool two(2);
  for (const Layout& layout : layouts()) {
    std::vector<std::vector<std::byte>> owned;
    std::vector<std::byte> expected;
    for (std::size_t p = 0; p < layout.sizes.size(); ++p) {
      std::vector<std::byte> piece(layout.sizes[p]);
      // The pattern repeats every 251 bytes, which does not divide the chunk size, and shifts with
      // the piece number, so data taken from a wrong chunk or piece shows up.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::byte>((i * 7 + p * 31) % 251);
      expected.insert(expected.end(), piece.begin(), piece.end());
      owned.push_back(std::move(piece));
    }
    std::vector<std::span<const std::byte>> pieces(owned.begin(), owned.end());
    for (ParallelPool* pool : {&none, &two}) {
      // One guard byte past the end shows nothing is written beyond the sum.
      std::vector<std::byte> out(expected.size() + 1, std::byte{0xEE});
      gather_copy(pieces, out.data(), *pool);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
          << layout.name << " on " << pool->thread_count() << " workers";
      EXPECT_EQ(out.back(), std::byte{0xEE}) << layout.name;
    }
  }
}

TEST(GatherCopy, OneRangeIsCopiedWhole) {
  ParallelPool two(2);
  // 8 MiB and 3 bytes: eight full chunks and a last one of 3 bytes.
  std::vector<std::byte> from(kParallelGatherMinBytes * 2 + 3);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::byte>(i % 253);
  std::vector<std::byte> out(from.size());
  gather_copy(from, out.data(), two);
  EXPECT_EQ(out, from);
}

}  // namespace gather_copy_test
}  // namespace tavrel::base
