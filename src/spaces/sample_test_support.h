// Helpers for the sampling tests: how far a generator has moved along its
// seed's stream, and typed reads of sampled tensors. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "spaces/chacha_rng.h"
#include "spaces/scalar.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor.h"
#include "spaces/tensor_gather.h"

namespace tavrel::spaces::testing {

// The number of 32-bit words `used` has drawn since it was
// seed_generator(seed), found by locating its next words in the fresh
// stream; nullopt when that is more than `limit` words in.
inline std::optional<std::size_t> words_consumed(const SampleRng& used, std::uint64_t seed,
                                                 std::size_t limit = 4096) {
  constexpr std::size_t kSignature = 8;
  SampleRng probe = used;  // a copy: the caller's generator stays where it is
  std::vector<std::uint32_t> signature;
  for (std::size_t i = 0; i < kSignature; ++i) signature.push_back(probe.draw_u32());

  SampleRng fresh = seed_generator(seed);
  std::vector<std::uint32_t> stream;
  for (std::size_t i = 0; i < limit + kSignature; ++i) stream.push_back(fresh.draw_u32());
  for (std::size_t k = 0; k <= limit; ++k) {
    bool match = true;
    for (std::size_t i = 0; i < kSignature && match; ++i) match = stream[k + i] == signature[i];
    if (match) return k;
  }
  return std::nullopt;
}

// Generator `words` 32-bit words into the stream of `seed`.
inline SampleRng advanced(std::uint64_t seed, std::size_t words) {
  SampleRng rng = seed_generator(seed);
  for (std::size_t i = 0; i < words; ++i) rng.draw_u32();
  return rng;
}

// The elements of a tensor in C order, decoded as its dtype.
inline std::vector<Scalar> tensor_scalars(const Tensor& tensor) {
  const ContiguousBytes bytes = contiguous_bytes(tensor);
  return typed_elements(std::span<const std::byte>(bytes.data(), bytes.size()), tensor.dtype())
      .value();
}

}  // namespace tavrel::spaces::testing
