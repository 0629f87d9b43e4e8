// Buffering and seeding of SampleRng.
#include "spaces/chacha_rng.h"

#include <bit>

namespace tavrel::spaces {

SampleRng SampleRng::from_seed_bytes(std::span<const std::uint8_t, 32> seed) {
  ChachaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Each byte is widened to an unsigned 32-bit word before its shift, so a byte of 0x80 or more
    // never lands in the sign bit of an int. Bytes 0, 1, 2, 3 give 0x03020100 whatever the host's
    // byte order.
    key[i] = static_cast<std::uint32_t>(seed[4 * i]) |
             (static_cast<std::uint32_t>(seed[4 * i + 1]) << 8) |
             (static_cast<std::uint32_t>(seed[4 * i + 2]) << 16) |
             (static_cast<std::uint32_t>(seed[4 * i + 3]) << 24);
  }
  return SampleRng(key);
}

void SampleRng::refill() {
  chacha_block_batch(key_, next_block_, /*stream=*/0, kDoubleRounds, buffer_);
  // Steps past the four blocks just written, so successive refills start at counters 0, 4, 8.
  next_block_ += kChachaBatchBlocks;
  next_ = 0;
}

ChachaKey seed_key(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  ChachaKey key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    // The step comes before the output, so even seed 0 gives a non-zero key.
    state = state * kMul + kInc;
    // The cast keeps the low 32 bits; the state's top five bits, 0 to 31, then choose the
    // rotation.
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return key;
}

SampleRng seed_generator(std::uint64_t seed) { return SampleRng(seed_key(seed)); }

}  // namespace tavrel::spaces
