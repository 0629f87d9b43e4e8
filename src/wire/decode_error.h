// DecodeError: why a received protobuf message could not be decoded, and where.
//
// A decode failure carries one fixed reason and the path of fields it passed
// on its way out, innermost first ("DiscreteSpec.n", "SpaceSpec.spec", ...).
// The full text is what peers and users see at the gRPC boundary, so its form
// is fixed: "failed to decode Protobuf message: " + "Message.field: " per
// path entry + the reason text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::wire {

// The six wire types of the protobuf encoding, by their wire numbers.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
// "ThirtyTwoBit".
std::string_view wire_type_name(WireType type);

// One reason per case; the message template of each is in `description()`.
enum class DecodeReason {
  InvalidVarint,            // "invalid varint"
  InvalidKeyValue,          // "invalid key value: {key}"
  InvalidWireTypeValue,     // "invalid wire type value: {value}"
  InvalidTagValue,          // "invalid tag value: 0"
  InvalidWireType,          // "invalid wire type: {actual} (expected {expected})"
  BufferUnderflow,          // "buffer underflow"
  DelimitedLengthExceeded,  // "delimited length exceeded"
  UnexpectedEndGroupTag,    // "unexpected end group tag"
  RecursionLimitReached,    // "recursion limit reached"
  InvalidUtf8,              // "invalid string value: data is not UTF-8 encoded"
};

// One step of the error path: a message name and one of its field names (a
// oneof member is named by its oneof). Both point at static strings.
struct DecodePathEntry {
  std::string_view message;
  std::string_view field;
  friend bool operator==(const DecodePathEntry&, const DecodePathEntry&) = default;
};

class DecodeError {
 public:
  static DecodeError invalid_varint();
  static DecodeError invalid_key_value(std::uint64_t key);
  static DecodeError invalid_wire_type_value(std::uint64_t value);
  static DecodeError invalid_tag_value();
  static DecodeError invalid_wire_type(WireType actual, WireType expected);
  static DecodeError buffer_underflow();
  static DecodeError delimited_length_exceeded();
  static DecodeError unexpected_end_group_tag();
  static DecodeError recursion_limit_reached();
  static DecodeError invalid_utf8();

  DecodeReason reason() const { return reason_; }

  // The reason alone, e.g. "invalid wire type: LengthDelimited (expected Varint)".
  std::string description() const;

  // The full text: prefix, path entries innermost first, reason.
  std::string message() const;

  // Innermost entry first.
  const std::vector<DecodePathEntry>& path() const { return path_; }

  // Adds the next enclosing field as the error travels outwards. `message`
  // and `field` must outlive the error (static names).
  void push(std::string_view message, std::string_view field);

 private:
  explicit DecodeError(DecodeReason reason) : reason_(reason) {}

  DecodeReason reason_;
  std::uint64_t value_ = 0;  // the key or wire type value of the *Value reasons
  WireType actual_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  std::vector<DecodePathEntry> path_;
};

}  // namespace tavrel::wire
