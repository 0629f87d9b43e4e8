// ProtoReader: the low-level reading side of the protobuf wire encoding.
//
// Reads keys, varints, fixed-width numbers and length-delimited payloads from
// one received buffer, and skips fields a message does not declare. Every
// read checks the bytes left in the whole buffer, so nothing is ever read
// past its end; the message decoders check their own delimited lengths on
// top (see proto_message.h). Payloads can be handed out as views that share
// the buffer's owner, which is how leaf slabs avoid a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/shared_bytes.h"
#include "wire/decode_error.h"

namespace tavrel::wire {

// Nesting budget of a top-level message's fields; every embedded message,
// map entry or skipped group spends one level.
inline constexpr int kRecursionLimit = 100;

struct FieldKey {
  std::uint32_t number = 0;
  WireType wire_type = WireType::Varint;
};

// Fails with "invalid wire type: {actual} (expected {expected})" unless the
// two agree.
std::expected<void, DecodeError> check_wire_type(WireType expected, WireType actual);

class ProtoReader {
 public:
  // Reads all of `buffer`; views handed out keep its owner alive.
  explicit ProtoReader(base::SharedBytes buffer);

  std::size_t position() const { return pos_; }
  std::size_t size() const { return buffer_.size(); }
  std::size_t remaining() const { return buffer_.size() - pos_; }

  // A base-128 varint of at most ten bytes. More than ten bytes, or a tenth
  // byte that overflows 64 bits: "invalid varint"; input ending inside the
  // varint: "buffer underflow".
  std::expected<std::uint64_t, DecodeError> read_varint();

  // A field key: refuses keys above 2^32-1 ("invalid key value: {key}"), wire
  // types above 5 ("invalid wire type value: {n}") and field number 0
  // ("invalid tag value: 0"), in that order.
  std::expected<FieldKey, DecodeError> read_key();

  // Little-endian fixed-width numbers; "buffer underflow" when short.
  std::expected<std::uint64_t, DecodeError> read_fixed64();
  std::expected<std::uint32_t, DecodeError> read_fixed32();

  // A varint length that must fit in what is left of the buffer, else
  // "buffer underflow". Does not consume the payload.
  std::expected<std::size_t, DecodeError> read_length();

  // A length prefix and its payload, as a view into the buffer.
  std::expected<std::span<const std::byte>, DecodeError> read_length_delimited();

  // `view` (a span returned by this reader) as bytes sharing the buffer's owner.
  base::SharedBytes share(std::span<const std::byte> view) const;

  // Skips one field whose key was just read, with `budget` nesting levels
  // left: "recursion limit reached" at 0; groups are skipped whole, their
  // inner fields with one level less; a stray or mismatched end-group key is
  // "unexpected end group tag".
  std::expected<void, DecodeError> skip_field(FieldKey key, int budget);

 private:
  base::SharedBytes buffer_;
  std::size_t pos_ = 0;
};

}  // namespace tavrel::wire
