// The decoding rules shared by every record the platform and the identity
// provider answer with.
//
// A record is read straight from a JsonSource as a table of fields in key
// order. An object gives its members in any order: keys are compared byte for
// byte, unknown keys are skipped with their (well-formed) value, a listed key
// seen twice fails "duplicate field `k`" before its value is read, and the
// first absent required key in table order fails "missing field `k`". An
// array gives the values in table order; ending before a required key fails
// "invalid length {position}, expected {length text}", and a surplus element
// fails "trailing characters". Any other value fails "invalid type".
//
// Absent optional keys keep whatever the caller put in the record before the
// decode (its default).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_source.h"

namespace tavrel::cli {

using FieldReader = std::function<std::expected<void, base::JsonError>(base::JsonSource&)>;

struct RecordField {
  std::string_view name;
  bool required = false;
  FieldReader read;
};

struct RecordShape {
  // "struct PlatformInfo"
  std::string_view expectation;
  // "struct PlatformInfo with 1 element"; unused for records without a
  // required key.
  std::string_view length;
};

std::expected<void, base::JsonError> decode_record(base::JsonSource& src, const RecordShape& shape,
                                                   std::span<const RecordField> fields);

// Kinds of value ("a string", "u64", "a boolean", "a sequence"); null is none
// of them.
std::expected<void, base::JsonError> read_text_value(base::JsonSource& src, std::string& out);
std::expected<void, base::JsonError> read_u64_value(base::JsonSource& src, std::uint64_t& out);
std::expected<void, base::JsonError> read_bool_value(base::JsonSource& src, bool& out);

// True (and the null consumed) when the next value is null.
std::expected<bool, base::JsonError> take_null(base::JsonSource& src);

// A list: each element read by `element` into a new back() of `out`.
template <class T, class Read>
std::expected<void, base::JsonError> read_list_value(base::JsonSource& src, std::vector<T>& out, Read element) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type("a sequence"));
  if (auto r = src.begin_array(); !r) return r;
  std::vector<T> items;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    T item{};
    if (auto r = element(src, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// An optional: null gives none, anything else is read by `inner`.
template <class T, class Read>
std::expected<void, base::JsonError> read_optional_value(base::JsonSource& src, std::optional<T>& out, Read inner) {
  auto null = take_null(src);
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = inner(src, value); !r) return r;
  out = std::move(value);
  return {};
}

}  // namespace tavrel::cli
