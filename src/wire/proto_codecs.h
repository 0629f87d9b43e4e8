// Value codecs of the table-driven message engine: how one value of a field
// type is sized, written, read and shown in debug text.
//
// A codec is a type with static members only:
//   Value                      the in-memory type of one value
//   kWire                      the wire type of one value
//   kPackable                  whether a repeated field of it is written packed
//   is_default(v)              implicit-presence fields omit such a value
//   len(v)                     bytes of the value after its key (prefix included)
//   put(w, v)                  writes the value after its key
//   merge(v, r, budget)        reads one value into v (last wins for scalars,
//                              merge for messages); the wire type is checked
//                              by the caller
//   debug(out, v)              appends the debug text of v
// Field descriptors (proto_fields.h) combine codecs with presence rules.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/decode_error.h"
#include "wire/proto_debug.h"
#include "wire/proto_reader.h"
#include "wire/proto_writer.h"

namespace tavrel::wire::proto {

// int64 and uint64 travel as the plain varint of their 64 bits (no zigzag).
template <class T>
struct Varint64Codec {
  using Value = T;
  static constexpr WireType kWire = WireType::Varint;
  static constexpr bool kPackable = true;
  static bool is_default(Value v) { return v == 0; }
  static std::size_t len(Value v) { return varint_len(static_cast<std::uint64_t>(v)); }
  static void put(ProtoWriter& w, Value v) { w.put_varint(static_cast<std::uint64_t>(v)); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int) {
    auto read = r.read_varint();
    if (!read) return std::unexpected(read.error());
    v = static_cast<Value>(*read);
    return {};
  }
  static void debug(std::string& out, Value v) { out += std::to_string(v); }
};
using Int64Codec = Varint64Codec<std::int64_t>;
using Uint64Codec = Varint64Codec<std::uint64_t>;

// uint32 is written zero-extended (at most five bytes) and keeps the low 32
// bits of whatever varint arrives.
struct Uint32Codec {
  using Value = std::uint32_t;
  static constexpr WireType kWire = WireType::Varint;
  static constexpr bool kPackable = true;
  static bool is_default(Value v) { return v == 0; }
  static std::size_t len(Value v) { return varint_len(v); }
  static void put(ProtoWriter& w, Value v) { w.put_varint(v); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int) {
    auto read = r.read_varint();
    if (!read) return std::unexpected(read.error());
    v = static_cast<Value>(*read);
    return {};
  }
  static void debug(std::string& out, Value v) { out += std::to_string(v); }
};

// int32 (and every enumeration) is written sign-extended: a negative number
// takes ten bytes. Reading keeps the low 32 bits as a signed number.
struct Int32Codec {
  using Value = std::int32_t;
  static constexpr WireType kWire = WireType::Varint;
  static constexpr bool kPackable = true;
  static bool is_default(Value v) { return v == 0; }
  static std::size_t len(Value v) {
    return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  static void put(ProtoWriter& w, Value v) {
    w.put_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int) {
    auto read = r.read_varint();
    if (!read) return std::unexpected(read.error());
    v = static_cast<Value>(static_cast<std::uint32_t>(*read));
    return {};
  }
  static void debug(std::string& out, Value v) { out += std::to_string(v); }
};

// An open enumeration: any number is kept; debug text shows the value's name
// when `NameOf(number)` knows it, else the number.
template <std::optional<std::string_view> (*NameOf)(std::int32_t)>
struct EnumCodec : Int32Codec {
  static void debug(std::string& out, Value v) {
    if (auto name = NameOf(v)) {
      out.append(*name);
    } else {
      out += std::to_string(v);
    }
  }
};

struct BoolCodec {
  using Value = bool;
  static constexpr WireType kWire = WireType::Varint;
  static constexpr bool kPackable = true;
  static bool is_default(Value v) { return !v; }
  static std::size_t len(Value) { return 1; }
  static void put(ProtoWriter& w, Value v) { w.put_varint(v ? 1 : 0); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int) {
    auto read = r.read_varint();
    if (!read) return std::unexpected(read.error());
    v = *read != 0;
    return {};
  }
  static void debug(std::string& out, Value v) { out += v ? "true" : "false"; }
};

// double: eight bytes little-endian. Only a value equal to 0.0 is a default,
// so NaN is written and both zeros are not.
struct DoubleCodec {
  using Value = double;
  static constexpr WireType kWire = WireType::SixtyFourBit;
  static constexpr bool kPackable = true;
  static bool is_default(Value v) { return v == 0.0; }
  static std::size_t len(Value) { return 8; }
  static void put(ProtoWriter& w, Value v) { w.put_fixed64(std::bit_cast<std::uint64_t>(v)); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int) {
    auto read = r.read_fixed64();
    if (!read) return std::unexpected(read.error());
    v = std::bit_cast<double>(*read);
    return {};
  }
  static void debug(std::string& out, Value v) { append_debug_double(out, v); }
};

// string: checked UTF-8, owned.
struct StringCodec {
  using Value = std::string;
  static constexpr WireType kWire = WireType::LengthDelimited;
  static constexpr bool kPackable = false;
  static bool is_default(const Value& v) { return v.empty(); }
  static std::size_t len(const Value& v) { return delimited_len(v.size()); }
  static void put(ProtoWriter& w, const Value& v) { w.put_delimited(v); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int);
  static void debug(std::string& out, const Value& v) { append_debug_string(out, v); }
};

// bytes copied out of the received buffer into an owned vector.
struct BytesCodec {
  using Value = std::vector<std::byte>;
  static constexpr WireType kWire = WireType::LengthDelimited;
  static constexpr bool kPackable = false;
  static bool is_default(const Value& v) { return v.empty(); }
  static std::size_t len(const Value& v) { return delimited_len(v.size()); }
  static void put(ProtoWriter& w, const Value& v) { w.put_delimited(v); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int);
  static void debug(std::string& out, const Value& v) { append_debug_byte_list(out, v); }
};

// bytes kept as a view of the received buffer: no copy, the view keeps the
// buffer alive. Debug text is a byte-string literal.
struct SharedBytesCodec {
  using Value = base::SharedBytes;
  static constexpr WireType kWire = WireType::LengthDelimited;
  static constexpr bool kPackable = false;
  static bool is_default(const Value& v) { return v.empty(); }
  static std::size_t len(const Value& v) { return delimited_len(v.size()); }
  static void put(ProtoWriter& w, const Value& v) { w.put_delimited(v); }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int);
  static void debug(std::string& out, const Value& v) { append_debug_byte_string(out, v.span()); }
};

// An embedded message. The message type provides, as overloads found by
// argument-dependent lookup: encoded_len(m), encode(m, writer),
// merge_body(m, reader, end, budget) and append_debug(out, m) (see
// proto_message.h). Entering it spends one level of the nesting budget.
template <class M>
struct MessageCodec {
  using Value = M;
  static constexpr WireType kWire = WireType::LengthDelimited;
  static constexpr bool kPackable = false;
  static bool is_default(const Value& v) { return v == Value{}; }
  static std::size_t len(const Value& v) { return delimited_len(encoded_len(v)); }
  static void put(ProtoWriter& w, const Value& v) {
    w.put_varint(encoded_len(v));
    encode(v, w);
  }
  static std::expected<void, DecodeError> merge(Value& v, ProtoReader& r, int budget) {
    if (budget <= 0) return std::unexpected(DecodeError::recursion_limit_reached());
    auto len = r.read_length();
    if (!len) return std::unexpected(len.error());
    return merge_body(v, r, r.position() + *len, budget - 1);
  }
  static void debug(std::string& out, const Value& v) { append_debug(out, v); }
};

}  // namespace tavrel::wire::proto
