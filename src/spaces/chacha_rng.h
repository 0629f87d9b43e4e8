// SampleRng: the reproducible generator behind every sample, ChaCha with 12
// rounds on stream 0, and seed_generator, which turns a 64-bit seed into one.
//
// The output is the words of blocks 0, 1, 2, ... in order. Changing anything
// here (round count, word order, key expansion) changes every sample drawn
// from a seed, so the stream is pinned by tests against independent oracles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "spaces/chacha_block.h"

namespace tavrel::spaces {

// Not thread-safe: one owner at a time; every draw advances the generator.
class SampleRng {
 public:
  static constexpr int kDoubleRounds = 6;

  // Block counter and stream number start at 0.
  explicit SampleRng(const ChachaKey& key) : key_(key) {}

  // Key words read little-endian from a 32-byte seed.
  static SampleRng from_seed_bytes(std::span<const std::uint8_t, 32> seed);

  // The next output word.
  std::uint32_t draw_u32() {
    if (next_ == buffer_.size()) refill();
    return buffer_[next_++];
  }

  // The next two output words, the first as the low half, also when the two
  // come from different blocks.
  std::uint64_t draw_u64() {
    if (next_ + 2 <= buffer_.size()) {
      const std::uint64_t lo = buffer_[next_];
      const std::uint64_t hi = buffer_[next_ + 1];
      next_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = draw_u32();
    const std::uint64_t hi = draw_u32();
    return lo | (hi << 32);
  }

 private:
  void refill();

  ChachaKey key_;
  std::uint64_t next_block_ = 0;  // counter of the first block of the next refill
  std::array<std::uint32_t, kChachaBatchWords> buffer_{};
  std::size_t next_ = kChachaBatchWords;  // empty until the first draw
};

// The key for `seed`: eight words from PCG32 steps started at the seed
// (state <- state * 6364136223846793005 + 11634580027462260723, then PCG32's
// xorshift-rotate output), in order.
ChachaKey seed_key(std::uint64_t seed);

// SampleRng(seed_key(seed)): the same seed always gives the same stream.
SampleRng seed_generator(std::uint64_t seed);

}  // namespace tavrel::spaces
