// Record fields: the shared rules by which every leaf record, action
// component and side reads its members.
//
// A record reads its members in the order its source gives them: straight
// from the text for the action side, in byte order of the names for a leaf
// found inside a tree (its object was read whole). A recognized member seen
// twice fails before its value is read; unknown members are either refused
// or kept, by record. These helpers hold the forms of the single fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

// Members a record keeps without knowing them, in byte order of the names,
// a repeated name keeping its later value.
using UnrecognizedFields = base::JsonValue::Object;

// Position of `key` in `names`, or names.size().
std::size_t record_field_index(std::span<const std::string_view> names, std::string_view key);

// Sorts and deduplicates collected members.
UnrecognizedFields make_unrecognized_fields(std::vector<base::JsonMember> members);

// Consumes a JSON null and gives true, or gives false leaving the value.
std::expected<bool, base::JsonError> read_null_as_absent(base::JsonSource& src);

// A JSON string ("a string").
std::expected<std::string, base::JsonError> read_text(base::JsonSource& src);
// A string, or null for absent.
std::expected<std::optional<std::string>, base::JsonError> read_optional_text(base::JsonSource& src);
// true or false ("a boolean").
std::expected<bool, base::JsonError> read_flag(base::JsonSource& src);

// An enumerated field: a string naming one of `names` (else "unknown
// variant"), or a one-key object whose key is the name and whose value is
// null or {}; an object with no key or several keys fails with "invalid
// value: map, expected map with a single key", other types with "invalid
// type: {found}, expected string or map". Gives the index into `names`.
std::expected<std::size_t, base::JsonError> read_enum_field(base::JsonSource& src,
                                                            std::span<const std::string_view> names);

// Reads an optional field through `read`: null is absent.
template <typename Read>
auto read_optional_field(base::JsonSource& src, Read read)
    -> std::expected<std::optional<typename decltype(read(src))::value_type>, base::JsonError> {
  using T = typename decltype(read(src))::value_type;
  auto absent = read_null_as_absent(src);
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return std::optional<T>();
  auto v = read(src);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// Inside a field reader returning an expected: sets `out` from the expected
// `expr`, or returns its failure.
#define TAVREL_READ_FIELD(out, expr)                      \
  do {                                                    \
    auto tavrel_field_value = (expr);                     \
    if (!tavrel_field_value) {                            \
      return std::unexpected(tavrel_field_value.error()); \
    }                                                     \
    out = std::move(*tavrel_field_value);                 \
  } while (false)

// What a field reader of `read_record_members` returns.
using FieldResult = std::expected<void, base::JsonError>;

// The member loop of a record object: `on_field(index)` reads the value of
// the recognized member `names[index]`; a recognized member seen twice fails
// with "duplicate field" before its value is read; an unknown member is kept
// in `*keep_unknown` (byte order, later repeat wins) or, when that is null,
// refused with "unknown field". Gives which members were seen.
template <typename OnField>
std::expected<std::vector<bool>, base::JsonError> read_record_members(base::JsonSource& src,
                                                                      std::span<const std::string_view> names,
                                                                      UnrecognizedFields* keep_unknown,
                                                                      OnField on_field) {
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  std::vector<bool> seen(names.size(), false);
  std::vector<base::JsonMember> unknown;
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::size_t i = record_field_index(names, **key);
    if (i == names.size()) {
      if (keep_unknown == nullptr) return std::unexpected(src.key_error(base::json_unknown_field(**key, names)));
      auto v = src.read_value();
      if (!v) return std::unexpected(v.error());
      unknown.push_back(base::JsonMember{std::move(**key), std::move(*v)});
      continue;
    }
    if (seen[i]) return std::unexpected(src.key_error(base::json_duplicate_field(**key)));
    seen[i] = true;
    if (auto r = on_field(i); !r) return std::unexpected(r.error());
  }
  if (keep_unknown != nullptr) *keep_unknown = make_unrecognized_fields(std::move(unknown));
  return seen;
}

// `key` with the count, or with null when absent and `always`; nothing
// when absent otherwise.
void write_optional_count(base::JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& c,
                          bool always);

// [min, max].
void write_spec_range(base::JsonWriter& w, double min, double max);

// Writes the members of `fields` in their order.
void write_unrecognized_fields(base::JsonWriter& w, const UnrecognizedFields& fields);

}  // namespace tavrel::adapters
