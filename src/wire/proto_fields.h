// Field descriptors of the table-driven message engine: one type per field,
// combining its number, its name, the record member it lives in and a value
// codec (proto_codecs.h) with the field's presence rule.
//
// Every descriptor has the static members
//   kName               the field (or oneof) name used in debug text and
//                       decode error paths
//   matches(number)     whether a received field number belongs to it
//   len(m)              bytes it adds to the message (keys included)
//   put(m, w)           writes it (nothing when it is absent or default)
//   merge(m, key, r, b) reads one received occurrence
//   debug(out, m)       appends its debug value
// A message table (proto_message.h) lists them in wire order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/proto_codecs.h"

namespace tavrel::wire::proto {

// A string literal usable as a template argument; its storage is static, so
// views of it outlive any error that carries them.
template <std::size_t N>
struct FixedName {
  char text[N];
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class M, class T>
M member_owner(T M::*);
template <auto Member>
using OwnerOf = decltype(member_owner(Member));

// Implicit presence: omitted when default, last occurrence wins.
template <std::uint32_t Number, FixedName Name, auto Member, class Codec>
struct Implicit {
  using M = OwnerOf<Member>;
  static constexpr std::string_view kName = Name.view();
  static constexpr bool matches(std::uint32_t n) { return n == Number; }
  static std::size_t len(const M& m) {
    const auto& v = m.*Member;
    return Codec::is_default(v) ? 0 : key_len(Number) + Codec::len(v);
  }
  static void put(const M& m, ProtoWriter& w) {
    const auto& v = m.*Member;
    if (Codec::is_default(v)) return;
    w.put_key(Number, Codec::kWire);
    Codec::put(w, v);
  }
  static std::expected<void, DecodeError> merge(M& m, FieldKey key, ProtoReader& r, int budget) {
    if (auto ok = check_wire_type(Codec::kWire, key.wire_type); !ok) return ok;
    return Codec::merge(m.*Member, r, budget);
  }
  static void debug(std::string& out, const M& m) { Codec::debug(out, m.*Member); }
};

// Explicit presence (`optional` scalars and every singular message field):
// written whenever set, even when set to its default; a message occurrence
// merges into the one already there.
template <std::uint32_t Number, FixedName Name, auto Member, class Codec>
struct Optional {
  using M = OwnerOf<Member>;
  static constexpr std::string_view kName = Name.view();
  static constexpr bool matches(std::uint32_t n) { return n == Number; }
  static std::size_t len(const M& m) {
    const auto& v = m.*Member;
    return v ? key_len(Number) + Codec::len(*v) : 0;
  }
  static void put(const M& m, ProtoWriter& w) {
    const auto& v = m.*Member;
    if (!v) return;
    w.put_key(Number, Codec::kWire);
    Codec::put(w, *v);
  }
  static std::expected<void, DecodeError> merge(M& m, FieldKey key, ProtoReader& r, int budget) {
    if (auto ok = check_wire_type(Codec::kWire, key.wire_type); !ok) return ok;
    auto& v = m.*Member;
    if (!v) v.emplace();
    return Codec::merge(*v, r, budget);
  }
  static void debug(std::string& out, const M& m) {
    const auto& v = m.*Member;
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec::debug(out, *v);
    out.push_back(')');
  }
};

template <std::uint32_t Number, FixedName Name, auto Member, class Sub>
using Message = Optional<Number, Name, Member, MessageCodec<Sub>>;

// Repeated: numbers are written as one packed record (only when the list is
// not empty) and read packed, unpacked or mixed; texts, bytes and messages
// are one record per element, empty elements included.
template <std::uint32_t Number, FixedName Name, auto Member, class Codec>
struct Repeated {
  using M = OwnerOf<Member>;
  static constexpr std::string_view kName = Name.view();
  static constexpr bool matches(std::uint32_t n) { return n == Number; }

  static std::size_t payload_len(const M& m) {
    std::size_t total = 0;
    for (const auto& v : m.*Member) total += Codec::len(v);
    return total;
  }
  static std::size_t len(const M& m) {
    const auto& list = m.*Member;
    if constexpr (Codec::kPackable) {
      return list.empty() ? 0 : key_len(Number) + delimited_len(payload_len(m));
    } else {
      return list.size() * key_len(Number) + payload_len(m);
    }
  }
  static void put(const M& m, ProtoWriter& w) {
    const auto& list = m.*Member;
    if constexpr (Codec::kPackable) {
      if (list.empty()) return;
      w.put_key(Number, WireType::LengthDelimited);
      w.put_varint(payload_len(m));
      for (const auto& v : list) Codec::put(w, v);
    } else {
      for (const auto& v : list) {
        w.put_key(Number, Codec::kWire);
        Codec::put(w, v);
      }
    }
  }
  static std::expected<void, DecodeError> merge(M& m, FieldKey key, ProtoReader& r, int budget) {
    auto& list = m.*Member;
    if constexpr (Codec::kPackable) {
      if (key.wire_type == WireType::LengthDelimited) {
        auto len = r.read_length();
        if (!len) return std::unexpected(len.error());
        // Elements are read against the whole buffer so that one running past
        // the record is reported as such, not as a short buffer.
        const std::size_t end = r.position() + *len;
        while (r.position() < end) {
          typename Codec::Value v{};
          if (auto ok = Codec::merge(v, r, budget); !ok) return ok;
          list.push_back(v);
        }
        if (r.position() != end) return std::unexpected(DecodeError::delimited_length_exceeded());
        return {};
      }
    }
    if (auto ok = check_wire_type(Codec::kWire, key.wire_type); !ok) return ok;
    typename Codec::Value v{};
    if (auto ok = Codec::merge(v, r, budget); !ok) return ok;
    list.push_back(std::move(v));
    return {};
  }
  static void debug(std::string& out, const M& m) {
    out.push_back('[');
    bool first = true;
    for (const auto& v : m.*Member) {
      if (!first) out += ", ";
      first = false;
      Codec::debug(out, v);
    }
    out.push_back(']');
  }
};

// A map from texts to values: one entry record per pair (key as field 1,
// value as field 2, each left out when default). A repeated key keeps the
// last value; entries cost one nesting level.
template <std::uint32_t Number, FixedName Name, auto Member, class ValueCodec>
struct Map {
  using M = OwnerOf<Member>;
  using Entries = std::remove_cvref_t<decltype(std::declval<M>().*Member)>;
  static constexpr std::string_view kName = Name.view();
  static constexpr bool matches(std::uint32_t n) { return n == Number; }

  static std::size_t entry_len(const std::string& k, const typename ValueCodec::Value& v) {
    return (k.empty() ? 0 : 1 + StringCodec::len(k)) +
           (ValueCodec::is_default(v) ? 0 : 1 + ValueCodec::len(v));
  }
  // Bytes of `entries` written under field `number`.
  static std::size_t entries_len(std::uint32_t number, const Entries& entries) {
    std::size_t total = 0;
    for (const auto& [k, v] : entries) total += key_len(number) + delimited_len(entry_len(k, v));
    return total;
  }
  static std::size_t len(const M& m) { return entries_len(Number, m.*Member); }
  static void put(const M& m, ProtoWriter& w) {
    for (const auto& [k, v] : m.*Member) {
      w.put_key(Number, WireType::LengthDelimited);
      w.put_varint(entry_len(k, v));
      if (!k.empty()) {
        w.put_key(1, StringCodec::kWire);
        StringCodec::put(w, k);
      }
      if (!ValueCodec::is_default(v)) {
        w.put_key(2, ValueCodec::kWire);
        ValueCodec::put(w, v);
      }
    }
  }
  static std::expected<void, DecodeError> merge(M& m, FieldKey key, ProtoReader& r, int budget) {
    if (auto ok = check_wire_type(WireType::LengthDelimited, key.wire_type); !ok) return ok;
    if (budget <= 0) return std::unexpected(DecodeError::recursion_limit_reached());
    auto len = r.read_length();
    if (!len) return std::unexpected(len.error());
    const std::size_t end = r.position() + *len;
    std::string k;
    typename ValueCodec::Value v{};
    while (r.position() < end) {
      auto inner = r.read_key();
      if (!inner) return std::unexpected(inner.error());
      std::expected<void, DecodeError> ok;
      if (inner->number == 1) {
        ok = check_wire_type(StringCodec::kWire, inner->wire_type);
        if (ok) ok = StringCodec::merge(k, r, budget - 1);
      } else if (inner->number == 2) {
        ok = check_wire_type(ValueCodec::kWire, inner->wire_type);
        if (ok) ok = ValueCodec::merge(v, r, budget - 1);
      } else {
        ok = r.skip_field(*inner, budget - 1);
      }
      if (!ok) return ok;
    }
    if (r.position() != end) return std::unexpected(DecodeError::delimited_length_exceeded());
    (m.*Member).insert_or_assign(std::move(k), std::move(v));
    return {};
  }
  static void debug(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m.*Member) {
      if (!first) out += ", ";
      first = false;
      StringCodec::debug(out, k);
      out += ": ";
      ValueCodec::debug(out, v);
    }
    out.push_back('}');
  }
};

// One member of a oneof: variant index `Index` of the record's variant (0 is
// "none"), field `Number`, shown as `VariantName(value)` in debug text.
template <std::size_t Index, std::uint32_t Number, FixedName VariantName, class Codec>
struct Alt {
  static constexpr std::size_t kIndex = Index;
  static constexpr std::uint32_t kNumber = Number;
  static constexpr std::string_view kVariantName = VariantName.view();
  using C = Codec;
};

// A oneof: the selected member is always written, even when zero or empty. A
// second occurrence of the selected member merges into it; an occurrence of
// another member starts afresh and replaces it.
template <FixedName Name, auto Member, class... Alts>
struct Oneof {
  using M = OwnerOf<Member>;
  static constexpr std::string_view kName = Name.view();
  static constexpr bool matches(std::uint32_t n) { return ((n == Alts::kNumber) || ...); }

  static std::size_t len(const M& m) {
    const auto& var = m.*Member;
    std::size_t total = 0;
    ((var.index() == Alts::kIndex
          ? (total = key_len(Alts::kNumber) + Alts::C::len(std::get<Alts::kIndex>(var)), 0)
          : 0),
     ...);
    return total;
  }
  static void put(const M& m, ProtoWriter& w) {
    const auto& var = m.*Member;
    ((var.index() == Alts::kIndex
          ? (w.put_key(Alts::kNumber, Alts::C::kWire),
             Alts::C::put(w, std::get<Alts::kIndex>(var)), 0)
          : 0),
     ...);
  }
  template <class A>
  static std::expected<void, DecodeError> merge_alt(M& m, FieldKey key, ProtoReader& r,
                                                   int budget) {
    if (auto ok = check_wire_type(A::C::kWire, key.wire_type); !ok) return ok;
    auto& var = m.*Member;
    if (var.index() != A::kIndex) var.template emplace<A::kIndex>();
    return A::C::merge(std::get<A::kIndex>(var), r, budget);
  }
  static std::expected<void, DecodeError> merge(M& m, FieldKey key, ProtoReader& r, int budget) {
    std::expected<void, DecodeError> result;
    ((key.number == Alts::kNumber ? (result = merge_alt<Alts>(m, key, r, budget), 0) : 0), ...);
    return result;
  }
  static void debug(std::string& out, const M& m) {
    const auto& var = m.*Member;
    if (var.index() == 0) {
      out += "None";
      return;
    }
    ((var.index() == Alts::kIndex
          ? (out += "Some(", out += Alts::kVariantName, out.push_back('('),
             Alts::C::debug(out, std::get<Alts::kIndex>(var)), out += "))", 0)
          : 0),
     ...);
  }
};

}  // namespace tavrel::wire::proto
