// Text sampling: the alphabet of a charset and the random text.
#include "spaces/sample_text.h"

#include <cstdint>

#include "base/utf8.h"
#include "spaces/uniform_int.h"

namespace tavrel::spaces {
namespace {

// Bytes of the well-formed UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Appends one entry per character of well-formed UTF-8 `text`.
void split_well_formed(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    out.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
}

}  // namespace

std::vector<std::string> text_alphabet(std::string_view charset) {
  std::vector<std::string> out;
  while (!charset.empty()) {
    auto valid = base::validate_utf8(charset);
    if (valid) {
      split_well_formed(charset, out);
      break;
    }
    const base::Utf8Error& error = valid.error();
    split_well_formed(charset.substr(0, error.valid_up_to), out);
    charset.remove_prefix(error.valid_up_to);
    // An incomplete tail is the rest of the text.
    const std::size_t bad = error.error_len ? *error.error_len : charset.size();
    out.emplace_back(charset.substr(0, bad));
    charset.remove_prefix(bad);
  }
  return out;
}

std::string sample_text(const TextKind& text, SampleRng& rng) { return *sample_text(text, rng, SampleCheck()); }

std::optional<std::string> sample_text(const TextKind& text, SampleRng& rng, const SampleCheck& keep_going) {
  std::vector<std::string> alphabet =
      text_alphabet(text.charset.empty() ? kDefaultTextAlphabet : std::string_view(text.charset));
  const std::int64_t length = text.min_length >= text.max_length
                                  ? text.min_length
                                  : uniform_int(rng, text.min_length, text.max_length);
  std::string out;
  if (length <= 0) return out;
  for (std::int64_t i = 0; i < length; ++i) {
    if (keep_going && i != 0 && i % kTextCharsPerCheck == 0 && !keep_going()) return std::nullopt;
    out += alphabet[uniform_index(rng, alphabet.size())];
  }
  return out;
}

}  // namespace tavrel::spaces
