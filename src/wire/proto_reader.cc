/*
 * Walks one buffer with a single cursor, `pos_`, that only moves forward. Keys and lengths are
 * both built on the varint reader, and skipping a field combines all the other reads, calling
 * itself for groups. A caller reads a key first and then either reads the matching payload or
 * skips it. A failed read may leave the cursor partway through a field, so decoding should stop at
 * the first error.
 */
#include "wire/proto_reader.h"

#include <cstring>
#include <utility>

namespace tavrel::wire {

std::expected<void, DecodeError> check_wire_type(WireType expected, WireType actual) {
  if (expected != actual) return std::unexpected(DecodeError::invalid_wire_type(actual, expected));
  return {};
}

ProtoReader::ProtoReader(base::SharedBytes buffer) : buffer_(std::move(buffer)) {}

std::expected<std::uint64_t, DecodeError> ProtoReader::read_varint() {
  const std::byte* data = buffer_.data();
  const std::size_t end = buffer_.size();
  std::uint64_t value = 0;
  for (int count = 0; count < 10; ++count) {
    if (pos_ >= end) return std::unexpected(DecodeError::buffer_underflow());
    const auto byte = static_cast<std::uint8_t>(data[pos_++]);
    // Groups of seven bits arrive lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
    if (byte < 0x80) {
      // The tenth byte holds bit 63 only; anything more does not fit.
      if (count == 9 && byte > 0x01) return std::unexpected(DecodeError::invalid_varint());
      return value;
    }
  }
  return std::unexpected(DecodeError::invalid_varint());
}

std::expected<FieldKey, DecodeError> ProtoReader::read_key() {
  auto key = read_varint();
  if (!key) return std::unexpected(key.error());
  if (*key > 0xFFFFFFFFull) return std::unexpected(DecodeError::invalid_key_value(*key));
  // The low three bits are the wire type and the rest is the field number: key 0x0A gives type 2,
  // field 1. The range check makes the enum cast below valid.
  const std::uint64_t wire = *key & 0x7;
  if (wire > 5) return std::unexpected(DecodeError::invalid_wire_type_value(wire));
  const auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return std::unexpected(DecodeError::invalid_tag_value());
  return FieldKey{number, static_cast<WireType>(wire)};
}

std::expected<std::uint64_t, DecodeError> ProtoReader::read_fixed64() {
  if (remaining() < 8) return std::unexpected(DecodeError::buffer_underflow());
  std::uint64_t value = 0;
  // Assembling from the highest byte down gives the same value on hosts of either byte order.
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(buffer_.data()[pos_ + i]);
  }
  pos_ += 8;
  return value;
}

std::expected<std::uint32_t, DecodeError> ProtoReader::read_fixed32() {
  if (remaining() < 4) return std::unexpected(DecodeError::buffer_underflow());
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(buffer_.data()[pos_ + i]);
  }
  pos_ += 4;
  return value;
}

std::expected<std::size_t, DecodeError> ProtoReader::read_length() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  // Compared as 64 bits before narrowing, and against the bytes left rather than as `pos_ + len`,
  // so a huge length cannot wrap around.
  if (*len > remaining()) return std::unexpected(DecodeError::buffer_underflow());
  return static_cast<std::size_t>(*len);
}

std::expected<std::span<const std::byte>, DecodeError> ProtoReader::read_length_delimited() {
  auto len = read_length();
  if (!len) return std::unexpected(len.error());
  std::span<const std::byte> view(buffer_.data() + pos_, *len);
  pos_ += *len;
  return view;
}

base::SharedBytes ProtoReader::share(std::span<const std::byte> view) const {
  // An empty view needs no owner and its pointer may not be usable for the offset below, which
  // requires a view into this buffer.
  if (view.empty()) return {};
  return buffer_.subrange(static_cast<std::size_t>(view.data() - buffer_.data()), view.size());
}

std::expected<void, DecodeError> ProtoReader::skip_field(FieldKey key, int budget) {
  // Scalars need a level too. With budget 1 an empty group passes, but a group holding any field
  // fails on that field.
  if (budget <= 0) return std::unexpected(DecodeError::recursion_limit_reached());
  switch (key.wire_type) {
    case WireType::Varint: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::SixtyFourBit: {
      auto v = read_fixed64();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::ThirtyTwoBit: {
      auto v = read_fixed32();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::LengthDelimited: {
      auto v = read_length_delimited();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::StartGroup:
      for (;;) {
        auto inner = read_key();
        if (!inner) return std::unexpected(inner.error());
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->number != key.number) {
            return std::unexpected(DecodeError::unexpected_end_group_tag());
          }
          return {};
        }
        // A nested group consumes its own end key in this call, so an end key seen by the loop
        // belongs to the current group. Truncated input leaves the loop through an underflow
        // error.
        auto skipped = skip_field(*inner, budget - 1);
        if (!skipped) return skipped;
      }
    case WireType::EndGroup:
      return std::unexpected(DecodeError::unexpected_end_group_tag());
  }
  return {};
}

}  // namespace tavrel::wire
