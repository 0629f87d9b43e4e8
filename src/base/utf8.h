// UTF-8 validation with exact error positions.
//
// Every text received from a peer is checked here before it is used as text,
// so a failure must say precisely where the text stops being UTF-8. The error
// follows the "maximal subpart" rule: `valid_up_to` is the length of the
// longest valid prefix, and `error_len` is the number of bytes (1, 2 or 3)
// that form the first invalid sequence (the longest prefix of a sequence that
// could have been valid, at least one byte). When the input ends in the
// middle of a sequence that was valid so far, `error_len` is absent: the text
// is incomplete rather than wrong.
//
// Overlong forms (C0, C1, E0 80..9F, F0 80..8F), UTF-16 surrogates (ED A0..BF)
// and code points above U+10FFFF (F4 90.., F5..FF) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

struct Utf8Error {
  // Bytes before the first invalid sequence; all of them are valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3); absent when the input ended
  // inside a sequence that could still have been valid.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {error_len} bytes from index {valid_up_to}" or
  // "incomplete utf-8 byte sequence from index {valid_up_to}".
  std::string message() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Succeeds when `bytes` is well-formed UTF-8 (the empty text included);
// otherwise reports the first invalid or incomplete sequence. Runs a
// word-at-a-time pass over ASCII stretches.
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

// `bytes` as text, each maximal invalid subpart (and an incomplete sequence
// at the end) replaced by U+FFFD, so text built from what another program or
// a peer wrote is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// True for a UTF-8 continuation byte (10xxxxxx).
constexpr bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace tavrel::base
