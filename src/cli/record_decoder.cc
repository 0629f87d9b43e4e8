/*
 * Walks a JSON record once, straight from the source, and passes its values to the readers in a
 * field table. decode_record peeks at the next token and picks the object or the array walk; both
 * call the readers by table position. The read_*_value functions and take_null are building blocks
 * for such readers. The first error ends the decode, and values that earlier readers have written
 * stay written.
 */
#include "cli/record_decoder.h"

namespace tavrel::cli {

namespace {

std::expected<void, base::JsonError> decode_record_object(base::JsonSource& src, std::span<const RecordField> fields) {
  if (auto r = src.begin_object(); !r) return r;
  // One flag per table position. It serves the duplicate check during the walk and the check for
  // absent required keys after it.
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The table size stands for "not listed", as no valid index can equal it.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == **key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      // The value must be consumed even though nobody wants it, or the next next_key would start
      // in the middle of this member.
      if (auto r = src.skip_value(); !r) return r;
      continue;
    }
    if (seen[index]) return std::unexpected(src.key_error(base::json_duplicate_field(fields[index].name)));
    seen[index] = true;
    if (auto r = fields[index].read(src); !r) return r;
  }
  // The object is closed here, so the failure sits at its end.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(src.error(base::json_missing_field(fields[i].name)));
  }
  return {};
}

std::expected<void, base::JsonError> decode_record_array(base::JsonSource& src, const RecordShape& shape,
                                                         std::span<const RecordField> fields) {
  if (auto r = src.begin_array(); !r) return r;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The position of the first required key left, not a count of elements.
      for (std::size_t j = i; j < fields.size(); ++j) {
        // With a required, b optional and c required, an array of one element ends at i = 1. The
        // search passes over b and reports position 2, not the length 1. If just optional fields
        // are left, the short array is accepted.
        if (fields[j].required) return std::unexpected(src.error(base::json_invalid_length(j, shape.length)));
      }
      return {};
    }
    if (auto r = fields[i].read(src); !r) return r;
  }
  // The table is used up, but the array is not closed yet. This call consumes its end or finds a
  // surplus element.
  auto more = src.next_element();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(src.error("trailing characters"));
  return {};
}

}  // namespace

std::expected<void, base::JsonError> decode_record(base::JsonSource& src, const RecordShape& shape,
                                                   std::span<const RecordField> fields) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Object) return decode_record_object(src, fields);
  if (*token == base::JsonToken::Array) return decode_record_array(src, shape, fields);
  return std::unexpected(src.invalid_type(shape.expectation));
}

std::expected<void, base::JsonError> read_text_value(base::JsonSource& src, std::string& out) {
  auto s = base::read_string_expecting(src, "a string");
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

std::expected<void, base::JsonError> read_u64_value(base::JsonSource& src, std::uint64_t& out) {
  auto n = base::read_number_expecting(src, "u64");
  if (!n) return std::unexpected(n.error());
  // Both failures are worded for the user: an Int is a whole number with an unsuitable value,
  // while the default case is reported as the wrong type.
  switch (n->type) {
    case base::JsonType::UInt:
      out = n->u;
      return {};
    case base::JsonType::Int:
      return std::unexpected(src.error(base::json_invalid_value(n->found(), "u64")));
    default:
      // A fraction, an exponent or more than 64 bits.
      return std::unexpected(src.error(base::json_invalid_type(n->found(), "u64")));
  }
}

std::expected<void, base::JsonError> read_bool_value(base::JsonSource& src, bool& out) {
  auto b = base::read_bool_expecting(src, "a boolean");
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// On false the value is still unread, so the caller can hand the same source to another reader, as
// read_optional_value does.
std::expected<bool, base::JsonError> take_null(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Null) return false;
  if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace tavrel::cli
