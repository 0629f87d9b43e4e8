// Bounded debug text of payload bytes: leaf slabs, lane masks and rendered
// frames. Debug text ends up in log lines and in error messages that quote a
// received message, so a 1 MB observation must not turn into a 4 MB error
// text: past kDebugPayloadBytesShown bytes only the first bytes and the total
// size are shown, and a rendering never grows with the payload.
//
// Also the value codecs that give the env and model packages' bytes and
// SpaceValue fields this bounded form (the wire behaviour is that of the
// plain codecs in proto_codecs.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "wire/proto_codecs.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire::proto {

// Bytes shown before a payload is cut short.
inline constexpr std::size_t kDebugPayloadBytesShown = 32;

// A list of numbers: "[1, 2, 255]" in full up to kDebugPayloadBytesShown
// bytes; longer as the first ones and the size:
// "[0, 1, ..., 31, ... (1000 bytes)]".
void append_debug_payload_list(std::string& out, std::span<const std::byte> v);

// A byte-string literal as in proto_debug.h: b"ab\x00" in full up to
// kDebugPayloadBytesShown bytes; longer as the literal of the first ones,
// then "... (N bytes)".
void append_debug_payload_string(std::string& out, std::span<const std::byte> v);

// "SpaceValue { leaves: [...] }" with every leaf in the bounded string form.
void append_debug_payload_value(std::string& out, const spaces_pb::SpaceValue& v);

// bytes kept as a view of the received buffer, shown as a bounded list of
// numbers.
struct PayloadBytesCodec : SharedBytesCodec {
  static void debug(std::string& out, const Value& v) { append_debug_payload_list(out, v.span()); }
};

// An embedded SpaceValue whose leaves show in the bounded form.
struct PayloadSpaceValueCodec : MessageCodec<spaces_pb::SpaceValue> {
  static void debug(std::string& out, const Value& v) { append_debug_payload_value(out, v); }
};

}  // namespace tavrel::wire::proto
