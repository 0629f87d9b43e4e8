// WordSource: anything that hands out a stream of random 32- and 64-bit words.
//
// Every draw (uniform integers, unit doubles, the normal and exponential
// variables) is written against this concept, so the sampler runs on the
// ChaCha generator in production and on a scripted sequence in tests.
#pragma once

#include <concepts>
#include <cstdint>

namespace tavrel::spaces {

// draw_u32 returns the next word; draw_u64 returns the next two words, the
// first as the low half. Each call advances the source.
template <class R>
concept WordSource = requires(R& r) {
  { r.draw_u32() } -> std::same_as<std::uint32_t>;
  { r.draw_u64() } -> std::same_as<std::uint64_t>;
};

}  // namespace tavrel::spaces
