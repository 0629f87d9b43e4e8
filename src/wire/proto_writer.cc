/*
 * Appends protobuf wire primitives to the caller's vector: keys and length prefixes both go
 * through the varint routine, and fixed-width numbers are taken apart by shifts, so their byte
 * order does not depend on the host.
 */
#include "wire/proto_writer.h"

namespace tavrel::wire {

void ProtoWriter::put_varint(std::uint64_t value) {
  // Seven bits go out at a time, lowest first, with 0x80 marking that more follow: 300 becomes
  // 0xAC 0x02, and 0 still takes one byte.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::byte>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::byte>(value));
}

void ProtoWriter::put_key(std::uint32_t number, WireType type) {
  put_varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
}

void ProtoWriter::put_fixed64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>(value >> (8 * i)));
}

void ProtoWriter::put_fixed32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>(value >> (8 * i)));
}

void ProtoWriter::put_raw(std::span<const std::byte> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void ProtoWriter::put_raw(std::string_view bytes) {
  put_raw(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

void ProtoWriter::put_delimited(std::span<const std::byte> bytes) {
  put_varint(bytes.size());
  put_raw(bytes);
}

void ProtoWriter::put_delimited(std::string_view bytes) {
  put_varint(bytes.size());
  put_raw(bytes);
}

void ProtoWriter::put_delimited(const base::SharedBytes& bytes) {
  put_varint(bytes.size());
  if (external_ != nullptr && bytes.size() >= kExternalBytesMin) {
    // The prefix is already in the vector, so this offset lies just past it, where the payload
    // belongs.
    external_->push_back(ExternalBytes{out_.size(), bytes});
    return;
  }
  put_raw(bytes.span());
}

}  // namespace tavrel::wire
