// OS-keyed seeds.
#include "spaces/random_seed.h"

#include <array>
#include <cstring>

#include "base/os_random.h"
#include "spaces/chacha_rng.h"

namespace tavrel::spaces {

// The text after the fixed prefix comes from the C library, so its wording can vary by platform.
std::string RandomSeedError::message() const {
  return std::string("cannot read the operating system's random source: ") +
         std::strerror(os_error);
}

std::expected<std::uint64_t, RandomSeedError> os_random_seed() {
  std::array<std::uint8_t, 32> key{};
  // Returns before the generator is built, so a key that was not filled never produces a seed.
  if (auto filled = base::fill_os_random(key); !filled) return std::unexpected(RandomSeedError{filled.error()});
  SampleRng rng = SampleRng::from_seed_bytes(key);
  return rng.draw_u64();
}

}  // namespace tavrel::spaces
