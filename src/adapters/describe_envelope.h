// Describe envelope: the one canonical JSON document an environment or model
// image describes itself with.
//
// The producing tools hand over the pieces of the description as one JSON
// text; the builder checks them against the envelope's kind, stamps the
// schema version and writes the whole tree in one canonical byte form, so
// identical content gives identical bytes whatever language produced it. It
// reads no clock: the timestamp is the caller's. The pieces themselves are
// carried through unread, in canonical form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::adapters {

inline constexpr std::uint32_t DESCRIBE_SCHEMA_VERSION = 1;

enum class EnvelopeKind : std::uint8_t { Env, Model };

enum class EnvelopeErrorCase : std::uint8_t { Size, Kind, Piece, Timestamp, Reading, Writing };

// One failure and its message:
// - Size: "pieces blob is {n} bytes, over the {max}-byte limit"
// - Kind: "unknown kind {kind}; expected "env" or "model"" (kind quoted)
// - Piece: "{piece} is not allowed on a {Env|Model} envelope"
// - Timestamp: "generated_at must be an RFC-3339 timestamp, got {value}" (quoted)
// - Reading: "could not parse pieces: {error}" (the reader's text with its position)
// - Writing: "could not serialize envelope: {error}"
struct EnvelopeError {
  EnvelopeErrorCase what;
  std::string message;

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Checks, in this order, the size of `pieces_json`, the kind ("env" or
// "model", case-sensitive), the timestamp shape, the pieces (an object of the
// eight members, or an array of them by position), then which pieces the kind
// allows; returns the canonical envelope text.
std::expected<std::string, EnvelopeError> build_describe_envelope(std::string_view kind,
                                                                  std::string_view pieces_json,
                                                                  std::optional<std::string_view> generated_at);

// The timestamp shape of "generated_at": 20 to 64 bytes,
// DDDD-DD-DDTDD:DD:DD, an optional fraction of one or more digits, then "Z"
// or "+HH:MM"/"-HH:MM" ending the text. Digit values are not checked.
bool is_envelope_timestamp(std::string_view text);

}  // namespace tavrel::adapters
