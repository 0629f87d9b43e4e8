// Sampling a Text space: a random length, then one random character of the
// alphabet per position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spaces/chacha_rng.h"
#include "spaces/space_spec.h"

namespace tavrel::spaces {

// The alphabet used when a Text space has no charset: a-z, A-Z, 0-9, then
// space, full stop, comma, exclamation mark and question mark (67 characters).
inline constexpr std::string_view kDefaultTextAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";

// The characters of `charset` in order, each as its UTF-8 bytes; a character
// that occurs twice is listed twice. Bytes that are not well-formed UTF-8 are
// kept, each maximal ill-formed run as one entry, so nothing of the charset is
// lost or reinterpreted.
std::vector<std::string> text_alphabet(std::string_view charset);

// A random text of `text`'s space. Alphabet: text_alphabet(charset), or the
// default alphabet when the charset is empty. Length: min_length when
// min_length >= max_length, else uniform_int(min_length, max_length); a
// length of 0 or less gives "". Then one uniform_index(alphabet size) per
// character. Lengths count characters, not bytes. Never fails.
std::string sample_text(const TextKind& text, SampleRng& rng);

}  // namespace tavrel::spaces
