/*
 * Builds decode errors and renders them as text. A factory fixes the reason, plus the offending
 * number or wire types where the reason has them; each enclosing field then adds itself with push
 * while the error travels outwards. message() joins a fixed prefix, that path and description(),
 * so the rendered text depends on the order of the push calls.
 */
#include "wire/decode_error.h"

namespace tavrel::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only for a value outside the six enumerators, which a cast from an integer can
  // produce.
  return "Unknown";
}

DecodeError DecodeError::invalid_varint() { return DecodeError(DecodeReason::InvalidVarint); }

DecodeError DecodeError::invalid_key_value(std::uint64_t key) {
  DecodeError e(DecodeReason::InvalidKeyValue);
  e.value_ = key;
  return e;
}

DecodeError DecodeError::invalid_wire_type_value(std::uint64_t value) {
  DecodeError e(DecodeReason::InvalidWireTypeValue);
  e.value_ = value;
  return e;
}

DecodeError DecodeError::invalid_tag_value() { return DecodeError(DecodeReason::InvalidTagValue); }

// The order of arguments matters, as both have the same type: first what the key announced, then
// what the field needs.
DecodeError DecodeError::invalid_wire_type(WireType actual, WireType expected) {
  DecodeError e(DecodeReason::InvalidWireType);
  e.actual_ = actual;
  e.expected_ = expected;
  return e;
}

DecodeError DecodeError::buffer_underflow() { return DecodeError(DecodeReason::BufferUnderflow); }

DecodeError DecodeError::delimited_length_exceeded() {
  return DecodeError(DecodeReason::DelimitedLengthExceeded);
}

DecodeError DecodeError::unexpected_end_group_tag() {
  return DecodeError(DecodeReason::UnexpectedEndGroupTag);
}

DecodeError DecodeError::recursion_limit_reached() {
  return DecodeError(DecodeReason::RecursionLimitReached);
}

DecodeError DecodeError::invalid_utf8() { return DecodeError(DecodeReason::InvalidUtf8); }

// Reads value_ or the wire type pair only for the reasons whose factories set them; for the others
// those members hold just their defaults.
std::string DecodeError::description() const {
  switch (reason_) {
    case DecodeReason::InvalidVarint: return "invalid varint";
    case DecodeReason::InvalidKeyValue: return "invalid key value: " + std::to_string(value_);
    case DecodeReason::InvalidWireTypeValue:
      return "invalid wire type value: " + std::to_string(value_);
    case DecodeReason::InvalidTagValue: return "invalid tag value: 0";
    case DecodeReason::InvalidWireType:
      return "invalid wire type: " + std::string(wire_type_name(actual_)) + " (expected " +
             std::string(wire_type_name(expected_)) + ")";
    case DecodeReason::BufferUnderflow: return "buffer underflow";
    case DecodeReason::DelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeReason::UnexpectedEndGroupTag: return "unexpected end group tag";
    case DecodeReason::RecursionLimitReached: return "recursion limit reached";
    case DecodeReason::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
  }
  return "unknown decode failure";
}

// With path entries (PeerInfo, arch) and (HandshakeResponse, peer_info), the prefix is followed by
// "PeerInfo.arch: HandshakeResponse.peer_info: " and the reason. An empty path leaves prefix and
// reason alone.
std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const DecodePathEntry& entry : path_) {
    out.append(entry.message);
    out.push_back('.');
    out.append(entry.field);
    out.append(": ");
  }
  out += description();
  return out;
}

// Appending is what keeps the path innermost first, so the innermost field has to push before its
// enclosing ones.
void DecodeError::push(std::string_view message, std::string_view field) {
  path_.push_back({message, field});
}

}  // namespace tavrel::wire
