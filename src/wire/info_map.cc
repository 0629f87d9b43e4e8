// InfoMap conversions. Both directions are total: the record and the wire
// form have the same kinds, with Null on the record side standing for the
// wire's "no kind".
#include "wire/info_map.h"

#include <utility>

namespace tavrel::wire {

// Translates metadata values between the record form and the wire form by visiting the source
// variant with one handler per kind. The value and map functions call each other:
// info_value_to_wire passes a nested map to infos_to_wire, which calls it back for each entry, and
// the two from-wire functions mirror this. Recursion ends at scalars, nulls and empty containers,
// so its depth is the nesting depth of the input. The equality here compares variants, kind before
// content, so Integer 1 and Number 1.0 differ.
bool operator==(const InfoValue& a, const InfoValue& b) { return a.kind == b.kind; }

namespace {

// Merges the lambdas into one overload set; without the using declaration, a call would be
// ambiguous between the base classes.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

spaces_pb::MetaValue info_value_to_wire(const InfoValue& value) {
  using spaces_pb::MetaValue;
  // Each alternative has a handler of its exact type, so overload resolution never turns a bool
  // into an integer or an integer into a double. Naming the target with in_place_type keeps that
  // choice on the wire side.
  return std::visit(
      Overloaded{
          [](const InfoNull&) { return MetaValue{}; },
          [](bool b) { return MetaValue{MetaValue::Kind(std::in_place_type<bool>, b)}; },
          [](std::int64_t i) { return MetaValue{MetaValue::Kind(std::in_place_type<std::int64_t>, i)}; },
          [](double d) { return MetaValue{MetaValue::Kind(std::in_place_type<double>, d)}; },
          [](const std::string& s) {
            return MetaValue{MetaValue::Kind(std::in_place_type<std::string>, s)};
          },
          [](const InfoBytes& b) {
            return MetaValue{MetaValue::Kind(std::in_place_type<spaces_pb::Bytes>, b)};
          },
          [](const InfoList& list) {
            spaces_pb::MetaList out;
            out.items.reserve(list.size());
            for (const InfoValue& item : list) out.items.push_back(info_value_to_wire(item));
            // Moving hands over the finished list instead of copying the whole converted subtree
            // again at each level of nesting.
            return MetaValue{MetaValue::Kind(std::in_place_type<spaces_pb::MetaList>, std::move(out))};
          },
          [](const InfoMap& map) {
            spaces_pb::MetaMap out;
            out.entries = infos_to_wire(map);
            return MetaValue{MetaValue::Kind(std::in_place_type<spaces_pb::MetaMap>, std::move(out))};
          },
      },
      value.kind);
}

// A value without a kind inside a list still yields an item: a wire list of [no kind, 3] becomes
// [Null, 3], so length and positions survive.
InfoValue info_value_from_wire(const spaces_pb::MetaValue& value) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) { return InfoValue(InfoNull{}); },
          [](bool b) { return InfoValue(b); },
          [](std::int64_t i) { return InfoValue(i); },
          [](double d) { return InfoValue(d); },
          [](const std::string& s) { return InfoValue(s); },
          [](const spaces_pb::Bytes& b) { return InfoValue(InfoBytes(b)); },
          [](const spaces_pb::MetaList& list) {
            InfoList out;
            out.reserve(list.items.size());
            for (const spaces_pb::MetaValue& item : list.items) out.push_back(info_value_from_wire(item));
            return InfoValue(std::move(out));
          },
          [](const spaces_pb::MetaMap& map) { return InfoValue(infos_from_wire(map.entries)); },
      },
      value.kind);
}

spaces_pb::MetaMap::Entries infos_to_wire(const InfoMap& map) {
  spaces_pb::MetaMap::Entries out;
  // Walking the record in key order lets every insertion go at the end.
  for (const auto& [key, value] : map) out.emplace_hint(out.end(), key, info_value_to_wire(value));
  return out;
}

// emplace never overwrites, so if a key were already in the record its first value would stay.
InfoMap infos_from_wire(const spaces_pb::MetaMap::Entries& entries) {
  InfoMap out;
  // The record sorts by itself; the wire map's iteration order is not relied on.
  for (const auto& [key, value] : entries) out.emplace(key, info_value_from_wire(value));
  return out;
}

}  // namespace tavrel::wire
