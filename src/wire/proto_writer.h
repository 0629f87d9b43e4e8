// ProtoWriter: the low-level writing side of the protobuf wire encoding, and
// the arithmetic sizes that let a message know its encoded length before a
// single byte is written.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/decode_error.h"

namespace tavrel::wire {

// Bytes of the base-128 varint of `value` (1 to 10), from its bit length.
constexpr std::size_t varint_len(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// Bytes of the key of field `number` (any wire type).
constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(static_cast<std::uint64_t>(number) << 3);
}

// Bytes of a length-delimited payload of `len` bytes with its prefix.
constexpr std::size_t delimited_len(std::size_t len) { return varint_len(len) + len; }

// A large bytes payload left out of a writer's vector: its bytes belong at
// offset `at` of the vector's contents (after the bytes written before it).
struct ExternalBytes {
  std::size_t at = 0;
  base::SharedBytes bytes;
};

// Payloads of at least this many bytes are worth sending as slices of their
// own rather than copying them into the message buffer.
inline constexpr std::size_t kExternalBytesMin = std::size_t{32} << 10;

// Appends to a caller-owned byte vector. Never fails; growth is the vector's.
// Given a list of external payloads, the shared bytes fields of at least
// kExternalBytesMin are recorded there instead of copied: the encoding is
// then the vector's bytes with each payload inserted at its offset, byte for
// byte the same as without the list.
class ProtoWriter {
 public:
  explicit ProtoWriter(std::vector<std::byte>& out, std::vector<ExternalBytes>* external = nullptr)
      : out_(out), external_(external) {}

  void put_varint(std::uint64_t value);
  void put_key(std::uint32_t number, WireType type);
  void put_fixed64(std::uint64_t value);
  void put_fixed32(std::uint32_t value);
  // Raw bytes, no prefix.
  void put_raw(std::span<const std::byte> bytes);
  void put_raw(std::string_view bytes);
  // Length prefix, then the bytes.
  void put_delimited(std::span<const std::byte> bytes);
  void put_delimited(std::string_view bytes);
  // Length prefix, then the bytes, recorded as external when large enough
  // and the writer keeps a list.
  void put_delimited(const base::SharedBytes& bytes);

 private:
  std::vector<std::byte>& out_;
  std::vector<ExternalBytes>* external_;
};

}  // namespace tavrel::wire
