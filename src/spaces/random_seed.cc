// OS-keyed seeds.
#include "spaces/random_seed.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "spaces/chacha_rng.h"

namespace tavrel::spaces {

std::string RandomSeedError::message() const {
  return std::string("cannot read the operating system's random source: ") +
         std::strerror(os_error);
}

std::expected<std::uint64_t, RandomSeedError> os_random_seed() {
  std::array<std::uint8_t, 32> key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomSeedError{errno});
    }
    filled += static_cast<std::size_t>(got);
  }
  SampleRng rng = SampleRng::from_seed_bytes(key);
  return rng.draw_u64();
}

}  // namespace tavrel::spaces
