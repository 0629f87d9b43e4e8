// Fresh seeds for callers whose samples should differ from run to run: a
// 64-bit value drawn from a generator keyed by the operating system's random
// source. Reproducible sampling never comes here; it passes its own seed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tavrel::spaces {

struct RandomSeedError {
  int os_error = 0;  // errno of the failed read

  // "cannot read the operating system's random source: {strerror}"
  std::string message() const;
};

// 32 bytes from the OS (retrying interrupted reads) key a SampleRng, whose
// first draw_u64 is the seed. Fails only when the OS refuses the read.
std::expected<std::uint64_t, RandomSeedError> os_random_seed();

}  // namespace tavrel::spaces
