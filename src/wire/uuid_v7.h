// Identifier texts for environments, episodes and sessions: UUID version 7
// (a 48-bit Unix millisecond timestamp, then random bits) in the canonical
// lower-case hyphenated form of 36 characters.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel::wire {

// A fresh version-7 identifier text, e.g. "01890a5d-ac96-774b-bcce-b302099a8057".
// Reads the system clock and a cryptographic random source; callable from any
// thread. The 74 random bits make two ids equal only by chance, even when
// minted in the same millisecond.
std::string new_uuid_v7_string();

// The same layout from given parts, so the layout can be checked without the
// clock: the low 48 bits of `unix_ms`, version 7, the variant bits 10, and the
// random bytes filling the other 74 bits (bits of `random` that fall on the
// version and variant positions are overwritten).
std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

}  // namespace tavrel::wire
