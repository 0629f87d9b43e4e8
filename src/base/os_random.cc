/*
 * Fills a byte span from the kernel's random source, looping until the requested length is
 * reached.
 */
#include "base/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace tavrel::base {

std::expected<void, int> fill_os_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal interrupted the read before it returned bytes; filled is unchanged.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tavrel::base
