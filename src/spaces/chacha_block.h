// The ChaCha block function in the variant with a 64-bit block counter and a
// 64-bit stream number.
//
// State layout (16 little-endian 32-bit words):
//   0..3   the constant "expand 32-byte k"
//   4..11  the 256-bit key
//   12,13  block counter, low word first
//   14,15  stream number, low word first
// A block is the state after the rounds plus the input state, word by word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::spaces {

inline constexpr std::size_t kChachaBlockWords = 16;
// Blocks computed per batch: four blocks interleave well in vector registers.
inline constexpr std::size_t kChachaBatchBlocks = 4;
inline constexpr std::size_t kChachaBatchWords = kChachaBlockWords * kChachaBatchBlocks;

using ChachaKey = std::array<std::uint32_t, 8>;
using ChachaBlock = std::array<std::uint32_t, kChachaBlockWords>;

// The input state for block `counter` of stream `stream` under `key`.
ChachaBlock chacha_input_state(const ChachaKey& key, std::uint64_t counter,
                               std::uint64_t stream);

// One output block. `double_rounds` is half the round count: 6 for ChaCha12,
// 10 for ChaCha20. Any non-negative count is accepted.
ChachaBlock chacha_block(const ChachaKey& key, std::uint64_t counter,
                         std::uint64_t stream, int double_rounds);

// Blocks counter, counter+1, counter+2, counter+3 (the counter wraps modulo
// 2^64, carrying from the low into the high word) written in that order into
// `out`. Same words as four calls of chacha_block.
void chacha_block_batch(const ChachaKey& key, std::uint64_t counter,
                        std::uint64_t stream, int double_rounds,
                        std::span<std::uint32_t, kChachaBatchWords> out);

}  // namespace tavrel::spaces
