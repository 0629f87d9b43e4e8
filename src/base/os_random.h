// Bytes from the operating system's random source, for what must not be
// guessable (session ids, container names, seeds of unseeded samplers).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace tavrel::base {

// Fills `bytes` with getrandom(2), going on after short reads and
// interruptions. Fails with the errno of a read that cannot go on; `bytes`
// is then partly filled and must not be used.
std::expected<void, int> fill_os_random(std::span<std::uint8_t> bytes);

}  // namespace tavrel::base
