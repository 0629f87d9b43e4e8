// The table-driven message engine: a message is described once as a table of
// field descriptors (proto_fields.h) in wire order, and the table gives its
// encoded length, encoding, decoding (merge) and debug text.
//
// Each message type of a package exposes four overloads in its own namespace,
// found by argument-dependent lookup (declare them with
// TAVREL_PROTO_MESSAGE_OPS, define them with TAVREL_PROTO_DEFINE_OPS):
//   std::size_t encoded_len(const M&)      exact bytes `encode` appends
//   void encode(const M&, ProtoWriter&)    appends the fields, no outer prefix
//   merge_body(M&, ProtoReader&, end, budget)
//                                          decodes fields up to byte `end`
//                                          with `budget` nesting levels
//   void append_debug(std::string&, const M&)
// The templates at the end of this file build the top-level operations on
// top of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/decode_error.h"
#include "wire/proto_fields.h"
#include "wire/proto_reader.h"
#include "wire/proto_writer.h"

namespace tavrel::wire::proto {

template <FixedName Name, class... Fields>
struct Table {
  static constexpr std::string_view kName = Name.view();

  template <class M>
  static std::size_t len(const M& m) {
    return (std::size_t{0} + ... + Fields::len(m));
  }

  template <class M>
  static void put(const M& m, ProtoWriter& w) {
    (Fields::put(m, w), ...);
  }

  // Reads fields until `end`; every field read counts against the whole
  // buffer, and a field that runs past `end` is "delimited length exceeded".
  template <class M>
  static std::expected<void, DecodeError> merge(M& m, ProtoReader& r, std::size_t end,
                                               int budget) {
    while (r.position() < end) {
      auto key = r.read_key();
      if (!key) return std::unexpected(key.error());
      bool declared = false;
      std::expected<void, DecodeError> result;
      ((!declared && Fields::matches(key->number)
            ? (declared = true, result = merge_field<Fields>(m, *key, r, budget), 0)
            : 0),
       ...);
      if (!declared) result = r.skip_field(*key, budget);
      if (!result) return result;
    }
    if (r.position() != end) return std::unexpected(DecodeError::delimited_length_exceeded());
    return {};
  }

  template <class M>
  static void debug(std::string& out, const M& m) {
    out.append(kName);
    if constexpr (sizeof...(Fields) > 0) {
      out += " { ";
      bool first = true;
      ((out += first ? "" : ", ", first = false, out.append(Fields::kName), out += ": ",
        Fields::debug(out, m)),
       ...);
      out += " }";
    }
  }

 private:
  template <class F, class M>
  static std::expected<void, DecodeError> merge_field(M& m, FieldKey key, ProtoReader& r,
                                                     int budget) {
    auto result = F::merge(m, key, r, budget);
    if (!result) result.error().push(kName, F::kName);
    return result;
  }
};

// The whole encoding of `m`, reserved from its encoded length.
template <class M>
std::vector<std::byte> encode_to_vector(const M& m) {
  std::vector<std::byte> out;
  out.reserve(encoded_len(m));
  ProtoWriter w(out);
  encode(m, w);
  return out;
}

// The encoding of `m` as a buffer and the large shared bytes payloads left
// out of it (ProtoWriter): for a sender that hands the payloads on as they
// are. `size` is the whole encoding's length.
struct SegmentedEncoding {
  std::vector<std::byte> bytes;
  std::vector<ExternalBytes> external;
  std::size_t size = 0;
};

template <class M>
SegmentedEncoding encode_segmented(const M& m) {
  SegmentedEncoding out;
  out.size = encoded_len(m);
  // The payloads are not copied, so the buffer holds little of a large
  // message: reserve for small ones only.
  out.bytes.reserve(std::min(out.size, kExternalBytesMin));
  ProtoWriter w(out.bytes, &out.external);
  encode(m, w);
  return out;
}

// Appends the encoding of `m` to `out`.
template <class M>
void encode_append(const M& m, std::vector<std::byte>& out) {
  out.reserve(out.size() + encoded_len(m));
  ProtoWriter w(out);
  encode(m, w);
}

// Decodes one whole top-level message. Bytes fields kept as views share
// `bytes`' owner. Any failure ends the decode; no partial message escapes.
template <class M>
std::expected<M, DecodeError> decode_message(const base::SharedBytes& bytes) {
  M m{};
  ProtoReader r(bytes);
  if (auto ok = merge_body(m, r, bytes.size(), kRecursionLimit); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return m;
}

// Decodes `bytes` into `m` under the merge rules. On failure `m` is left as
// it was.
template <class M>
std::expected<void, DecodeError> merge_message(M& m, const base::SharedBytes& bytes) {
  M merged = m;
  ProtoReader r(bytes);
  if (auto ok = merge_body(merged, r, bytes.size(), kRecursionLimit); !ok) return ok;
  m = std::move(merged);
  return {};
}

// The one-line debug text of `m`.
template <class M>
std::string debug_text(const M& m) {
  std::string out;
  append_debug(out, m);
  return out;
}

}  // namespace tavrel::wire::proto

// Declares the four message operations of `M` (inside M's namespace).
#define TAVREL_PROTO_MESSAGE_OPS(M)                                                    \
  std::size_t encoded_len(const M& m);                                                 \
  void encode(const M& m, ::tavrel::wire::ProtoWriter& w);                             \
  std::expected<void, ::tavrel::wire::DecodeError> merge_body(                         \
      M& m, ::tavrel::wire::ProtoReader& r, std::size_t end, int budget);              \
  void append_debug(std::string& out, const M& m)

// Defines them from the table `T` (inside M's namespace, in one .cc file).
#define TAVREL_PROTO_DEFINE_OPS(M, T)                                                  \
  std::size_t encoded_len(const M& m) { return T::len(m); }                            \
  void encode(const M& m, ::tavrel::wire::ProtoWriter& w) { T::put(m, w); }            \
  std::expected<void, ::tavrel::wire::DecodeError> merge_body(                         \
      M& m, ::tavrel::wire::ProtoReader& r, std::size_t end, int budget) {             \
    return T::merge(m, r, end, budget);                                                \
  }                                                                                    \
  void append_debug(std::string& out, const M& m) { T::debug(out, m); }
