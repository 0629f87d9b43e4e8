// InfoMap: the ordered record form of every metadata, info and option map,
// and its conversion to and from the wire MetaMap.
//
// The wire map is unordered and says nothing about key order; the record is
// always sorted by key (byte order) at every depth, so two peers that send the
// same entries in different orders produce equal records. The wire MetaValue
// has no null kind: a value without a kind stands for Null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/spaces_pb.h"

namespace tavrel::wire {

struct InfoValue;

// Keys in byte order (std::less<std::string> compares bytes).
using InfoMap = std::map<std::string, InfoValue>;
using InfoList = std::vector<InfoValue>;
using InfoBytes = std::vector<std::byte>;

// The absent value: Python's None, JSON's null.
struct InfoNull {
  friend bool operator==(const InfoNull&, const InfoNull&) = default;
};

// One metadata value. A plain value: copying copies the whole tree.
struct InfoValue {
  // In this order: Null, Bool, Integer, Number, Text, Bytes, List, Map.
  using Kind = std::variant<InfoNull, bool, std::int64_t, double, std::string, InfoBytes,
                            InfoList, InfoMap>;
  Kind kind;

  InfoValue() = default;
  // Any alternative converts implicitly, so tables of test and default
  // values read as literals: InfoValue(std::int64_t{3}), InfoValue(InfoList{...}).
  template <class T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, InfoValue>)
  InfoValue(T&& value) : kind(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  // Deep equality; a Number NaN never equals itself.
  friend bool operator==(const InfoValue& a, const InfoValue& b);
};

// ---- One value -------------------------------------------------------------

// Null becomes a MetaValue without kind; Bool, Integer, Number, Text and Bytes
// keep their kind; a List becomes a MetaList of the converted items in order,
// a Map a MetaMap of the converted entries. Never fails.
spaces_pb::MetaValue info_value_to_wire(const InfoValue& value);

// The reverse of info_value_to_wire: no kind gives Null, nested lists and
// maps are converted recursively and every nested map comes out sorted.
// Never fails (every wire value has a record form). The recursion depth is
// that of the received message, which the decoder already bounds.
InfoValue info_value_from_wire(const spaces_pb::MetaValue& value);

// ---- Whole maps --------------------------------------------------------------

// The entries of a wire MetaMap holding every entry of `map` converted with
// info_value_to_wire. Never fails.
spaces_pb::MetaMap::Entries infos_to_wire(const InfoMap& map);

// The record of the received entries, sorted by key at every depth. Never
// fails.
InfoMap infos_from_wire(const spaces_pb::MetaMap::Entries& entries);

}  // namespace tavrel::wire
