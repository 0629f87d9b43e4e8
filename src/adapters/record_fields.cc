// Record fields: field forms shared by the records.
#include "adapters/record_fields.h"

#include "base/json_writer.h"

namespace tavrel::adapters {

// A linear scan in which the first match wins. A miss gives an index one past the end, so callers
// compare it with names.size() before using it.
std::size_t record_field_index(std::span<const std::string_view> names, std::string_view key) {
  std::size_t i = 0;
  while (i < names.size() && names[i] != key) ++i;
  return i;
}

// Building a JSON object value does the sorting and drops repeated names. The result is copied
// out, since the temporary value ends with this statement.
UnrecognizedFields make_unrecognized_fields(std::vector<base::JsonMember> members) {
  return *base::JsonValue::object(std::move(members)).if_object();
}

std::expected<bool, base::JsonError> read_null_as_absent(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Null) return false;
  if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  return true;
}

std::expected<std::string, base::JsonError> read_text(base::JsonSource& src) {
  return base::read_string_expecting(src, "a string");
}

// Null and an empty string stay distinct: null gives an empty optional, "" gives one holding an
// empty string.
std::expected<std::optional<std::string>, base::JsonError> read_optional_text(base::JsonSource& src) {
  auto absent = read_null_as_absent(src);
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return std::optional<std::string>();
  auto s = read_text(src);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<bool, base::JsonError> read_flag(base::JsonSource& src) {
  return base::read_bool_expecting(src, "a boolean");
}

// In the object form the name is checked as soon as its key is read, so an object with an unknown
// first key fails as an unknown variant before its value or a second key is looked at.
std::expected<std::size_t, base::JsonError> read_enum_field(base::JsonSource& src,
                                                            std::span<const std::string_view> names) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  auto named = [&](const std::string& name) -> std::expected<std::size_t, base::JsonError> {
    const std::size_t i = record_field_index(names, name);
    if (i == names.size()) return std::unexpected(src.error(base::json_unknown_variant(name, names)));
    return i;
  };
  if (*token == base::JsonToken::String) {
    auto s = src.read_string();
    if (!s) return std::unexpected(s.error());
    return named(*s);
  }
  if (*token != base::JsonToken::Object) return std::unexpected(src.invalid_type("string or map"));
  // Serves both wrong key counts: no key at all, and a second key after the value.
  const std::string single = base::json_invalid_value("map", "map with a single key");
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  auto key = src.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(src.error(single));
  auto index = named(**key);
  if (!index) return index;
  // The value is null or an empty object.
  auto unit = src.peek();
  if (!unit) return std::unexpected(unit.error());
  if (*unit == base::JsonToken::Null) {
    if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  } else if (*unit == base::JsonToken::Object) {
    if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
    auto inner = src.next_key();
    if (!inner) return std::unexpected(inner.error());
    // A member inside the inner object is refused. When there is none, next_key has reached the
    // end of that object and reading goes on in the outer one.
    if (*inner) return std::unexpected(src.key_error(base::json_invalid_type("map", "unit variant")));
  } else {
    return std::unexpected(src.invalid_type("unit variant"));
  }
  // Needed on success too: this call moves past the end of the outer object, besides catching a
  // second key.
  auto end = src.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(src.key_error(single));
  return index;
}

// Writes bare key and value pairs, so the caller must already have an object open.
void write_unrecognized_fields(base::JsonWriter& w, const UnrecognizedFields& fields) {
  for (const auto& m : fields) {
    w.key(m.name);
    w.value(m.value);
  }
}

// A count of 0 is present and is written as 0; null stands for an absent count alone.
void write_optional_count(base::JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& c,
                          bool always) {
  if (!c && !always) return;
  w.key(key);
  if (c) {
    w.unsigned_integer(*c);
  } else {
    w.null();
  }
}

void write_spec_range(base::JsonWriter& w, double min, double max) {
  w.begin_array();
  w.number(min);
  w.number(max);
  w.end_array();
}

}  // namespace tavrel::adapters
