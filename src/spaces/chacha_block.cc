// ChaCha rounds, scalar for one block and lane-interleaved for a batch.
#include "spaces/chacha_block.h"

#include <bit>

namespace tavrel::spaces {
namespace {

// "expand 32-byte k" read as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                 0x6b206574u};

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                          std::uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

// Lane-wise quarter round over kChachaBatchBlocks independent states. The
// inner loops have a fixed trip count so the compiler can keep each row in one
// vector register without any target-specific code.
using Lanes = std::uint32_t[kChachaBatchBlocks];

inline void quarter_round_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) { a[l] += b[l]; d[l] ^= a[l]; d[l] = std::rotl(d[l], 16); }
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) { c[l] += d[l]; b[l] ^= c[l]; b[l] = std::rotl(b[l], 12); }
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) { a[l] += b[l]; d[l] ^= a[l]; d[l] = std::rotl(d[l], 8); }
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) { c[l] += d[l]; b[l] ^= c[l]; b[l] = std::rotl(b[l], 7); }
}

}  // namespace

ChachaBlock chacha_input_state(const ChachaKey& key, std::uint64_t counter,
                               std::uint64_t stream) {
  ChachaBlock s{};
  for (std::size_t i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = static_cast<std::uint32_t>(stream);
  s[15] = static_cast<std::uint32_t>(stream >> 32);
  return s;
}

ChachaBlock chacha_block(const ChachaKey& key, std::uint64_t counter,
                         std::uint64_t stream, int double_rounds) {
  const ChachaBlock input = chacha_input_state(key, counter, stream);
  ChachaBlock x = input;
  for (int r = 0; r < double_rounds; ++r) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t i = 0; i < kChachaBlockWords; ++i) x[i] += input[i];
  return x;
}

void chacha_block_batch(const ChachaKey& key, std::uint64_t counter,
                        std::uint64_t stream, int double_rounds,
                        std::span<std::uint32_t, kChachaBatchWords> out) {
  // in[w][l]: word w of the input state of lane l (block counter + l).
  Lanes in[kChachaBlockWords];
  const ChachaBlock base = chacha_input_state(key, counter, stream);
  for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
    for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) in[w][l] = base[w];
  }
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) {
    // The 64-bit addition carries into word 13 when the low word wraps.
    const std::uint64_t c = counter + l;
    in[12][l] = static_cast<std::uint32_t>(c);
    in[13][l] = static_cast<std::uint32_t>(c >> 32);
  }

  Lanes x[kChachaBlockWords];
  for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
    for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) x[w][l] = in[w][l];
  }
  for (int r = 0; r < double_rounds; ++r) {
    quarter_round_lanes(x[0], x[4], x[8], x[12]);
    quarter_round_lanes(x[1], x[5], x[9], x[13]);
    quarter_round_lanes(x[2], x[6], x[10], x[14]);
    quarter_round_lanes(x[3], x[7], x[11], x[15]);
    quarter_round_lanes(x[0], x[5], x[10], x[15]);
    quarter_round_lanes(x[1], x[6], x[11], x[12]);
    quarter_round_lanes(x[2], x[7], x[8], x[13]);
    quarter_round_lanes(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t l = 0; l < kChachaBatchBlocks; ++l) {
    for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
      out[l * kChachaBlockWords + w] = x[w][l] + in[w][l];
    }
  }
}

}  // namespace tavrel::spaces
