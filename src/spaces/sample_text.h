// Sampling a Text space: a random length, then one random character of the
// alphabet per position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Asked between the parts of a long draw whether to go on: false stops the
// draw. A caller whose user may want to end a long sample (Ctrl+C in
// Python) passes one; an empty check never stops anything.
using SampleCheck = std::function<bool()>;

// Characters drawn between two asks of a SampleCheck: rare enough to cost
// nothing next to the draws, often enough (well under a millisecond of
// drawing) that a stop is seen at once.
inline constexpr std::int64_t kTextCharsPerCheck = 1 << 16;

// A random text of `text`'s space. Alphabet: text_alphabet(charset), or the
// default alphabet when the charset is empty. Length: min_length when
// min_length >= max_length, else uniform_int(min_length, max_length); a
// length of 0 or less gives "". Then one uniform_index(alphabet size) per
// character. Lengths count characters, not bytes. Never fails.
std::string sample_text(const TextKind& text, SampleRng& rng);

// sample_text asking `keep_going` every kTextCharsPerCheck characters;
// nullopt once it said stop (the draws made stay consumed).
std::optional<std::string> sample_text(const TextKind& text, SampleRng& rng, const SampleCheck& keep_going);

}  // namespace tavrel::spaces
