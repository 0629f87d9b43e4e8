// JsonValue: construction in canonical form and comparison.
#include "base/json_value.h"

#include <algorithm>
#include <bit>

namespace tavrel::base {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.v_ = b;
  return v;
}

// Equality compares the held kind before the value, so 5 stored as signed would differ from 5 read
// from text. Only negative numbers reach the signed form.
JsonValue JsonValue::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  JsonValue v;
  v.v_ = i;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t u) {
  JsonValue v;
  v.v_ = u;
  return v;
}

// The value stays a float even when whole: number(3.0) does not equal integer(3).
JsonValue JsonValue::number(double f) {
  JsonValue v;
  v.v_ = f;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.v_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.v_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  // A stable sort keeps repeated names in text order, so the last of each run
  // is the later value.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    // After sorting, equal names are neighbours, so looking at the last kept member is enough.
    // From b=1, a=2, b=3 the sort gives a=2, b=1, b=3, and the last step overwrites 1 with 3.
    if (!unique.empty() && unique.back().name == m.name) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  JsonValue v;
  v.v_ = std::move(unique);
  return v;
}

bool JsonValue::is_number() const {
  const JsonType t = type();
  return t == JsonType::Int || t == JsonType::UInt || t == JsonType::Float;
}

double JsonValue::number_value() const {
  if (const auto* i = if_int()) return static_cast<double>(*i);
  if (const auto* u = if_uint()) return static_cast<double>(*u);
  if (const auto* f = if_float()) return *f;
  return 0.0;
}

// The binary search depends on the sorted order that object() sets up. The returned pointer leads
// into this value and is good only while it lives unchanged.
const JsonValue* JsonValue::find(std::string_view name) const {
  const Object* members = if_object();
  if (members == nullptr) return nullptr;
  auto it = std::lower_bound(members->begin(), members->end(), name,
                             [](const JsonMember& m, std::string_view n) { return m.name < n; });
  // The search stops at the first name not below the wanted one: "aa" among "a" and "b" lands on
  // "b", so the name must still be compared.
  if (it == members->end() || it->name != name) return nullptr;
  return &it->value;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* fa = a.if_float()) {
    // By bits, a NaN equals an identical NaN.
    return std::bit_cast<std::uint64_t>(*fa) == std::bit_cast<std::uint64_t>(*b.if_float());
  }
  // Arrays and objects come back to this operator for their elements, so nested floats also
  // compare by bits.
  return a.v_ == b.v_;
}

}  // namespace tavrel::base
