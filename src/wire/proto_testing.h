// Test helpers for the wire codec tests: byte vectors from hex-like lists and
// a readable hex form for failure output; encoding and decoding one message
// with the checks every table row makes; the row types of the encode, decode
// failure and debug text tables; and the two-way check against libprotobuf
// used as an oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/proto_message.h"

namespace tavrel::wire::testing {

inline std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline std::vector<std::byte> bytes_of(const std::string& s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

inline std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline base::SharedBytes shared(std::vector<std::byte> bytes) {
  return base::SharedBytes::from_vector(std::move(bytes));
}

inline std::string hex(const std::vector<std::byte>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::byte b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[static_cast<unsigned>(b) >> 4]);
    out.push_back(kHex[static_cast<unsigned>(b) & 0xF]);
  }
  return out;
}

// The ten-byte varint of -1 (any negative int32 or int64 is sign-extended to
// this length).
inline const std::vector<std::byte> kMinusOne =
    bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// ---- one message through the codec ----

// The bytes of `m`; also checks that the computed length agrees with them.
template <class M>
std::vector<std::byte> encoded(const M& m) {
  auto out = proto::encode_to_vector(m);
  EXPECT_EQ(encoded_len(m), out.size());
  return out;
}

// `bytes` decoded as M; a failure is reported and gives the default message.
template <class M>
M decoded(std::vector<std::byte> bytes) {
  auto m = proto::decode_message<M>(shared(std::move(bytes)));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : M{};
}

// The message of the decode error `bytes` give as M ("decoded", reported as
// a failure, when they decode).
template <class M>
std::string decode_failure(std::vector<std::byte> bytes) {
  auto m = proto::decode_message<M>(shared(std::move(bytes)));
  EXPECT_FALSE(m.has_value());
  return m ? "decoded" : m.error().message();
}

// A Join envelope of either package and direction: `kind` set, tagged `id`.
template <class M>
M join_envelope(typename M::Kind kind, std::string id = "") {
  M m;
  m.kind = std::move(kind);
  m.request_id = std::move(id);
  return m;
}

// ---- table rows ----

struct EncodeRow {
  const char* what;
  std::function<std::vector<std::byte>()> encode;
  std::vector<std::byte> expected;
};

struct FailureRow {
  const char* what;
  std::function<std::string()> decode;
  std::string expected;
};

struct DebugRow {
  const char* what;
  std::function<std::string()> render;
  std::string expected;
};

// ---- against libprotobuf ----

// Both directions for one record, with `Oracle` the libprotobuf message of
// the same type: the bytes this codec writes parse with libprotobuf, leave
// nothing unknown and convert back (through `from_oracle`) into an equal
// record; the bytes libprotobuf writes for it decode into an equal record.
template <class Oracle, class Record, class FromOracle>
void check_oracle_both_ways(const Record& record, FromOracle from_oracle) {
  auto ours = proto::encode_to_vector(record);
  Oracle oracle;
  ASSERT_TRUE(oracle.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << hex(ours);
  EXPECT_TRUE(oracle.GetReflection()->GetUnknownFields(oracle).empty());
  EXPECT_EQ(from_oracle(oracle), record) << proto::debug_text(record);

  const std::string theirs = oracle.SerializeAsString();
  auto back = proto::decode_message<Record>(base::SharedBytes::copy_of(theirs));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, record) << proto::debug_text(record);
}

}  // namespace tavrel::wire::testing
