// Observation tags: record decoding and canonical writing.
#include "adapters/obs_tags.h"

namespace tavrel::adapters {

std::expected<ImageTag, base::JsonError> decode_image_tag(base::JsonSource& src) {
  // Positions here are the case numbers below; "upside_down", at 2, is handled by default.
  static constexpr std::string_view kFields[] = {"role", "layout", "upside_down"};
  ImageTag tag;
  auto seen = read_record_members(src, kFields, &tag.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(tag.role, read_text(src)); break;
      case 1: {
        std::size_t layout = 0;
        TAVREL_READ_FIELD(layout, read_enum_field(src, kImageLayoutNames));
        // The cast relies on kImageLayoutNames listing its names in the order of ImageLayout's
        // values. image_layout_name turns the value back into text in write_image_tag.
        tag.layout = static_cast<ImageLayout>(layout);
        break;
      }
      default: TAVREL_READ_FIELD(tag.upside_down, read_flag(src)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  return tag;
}

std::expected<StateTag, base::JsonError> decode_state_tag(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role", "encoding", "range"};
  StateTag tag;
  auto seen = read_record_members(src, kFields, &tag.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(tag.role, read_text(src)); break;
      case 1: TAVREL_READ_FIELD(tag.encoding, read_optional_field(src, decode_encoding_preference)); break;
      default: TAVREL_READ_FIELD(tag.range, read_optional_field(src, read_range)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Only role is required. A tag without encoding or range is accepted with both unset, and
  // write_state_tag then writes them as null.
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  return tag;
}

std::expected<TextTag, base::JsonError> decode_text_tag(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role"};
  TextTag tag;
  // With one name in kFields the index can only be 0, so it is not looked at.
  auto seen = read_record_members(src, kFields, &tag.unrecognized_fields, [&](std::size_t) -> FieldResult {
    TAVREL_READ_FIELD(tag.role, read_text(src));
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  return tag;
}

namespace {

// The list form of a split field: role, dim, then optionally encoding and
// range by position.
std::expected<FieldWire, base::JsonError> decode_field_wire_list(base::JsonSource& src) {
  // The caller has only peeked at the array, so it is opened here.
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  FieldWire field;
  std::size_t count = 0;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Reads one element, using count as its position. Being a lambda that returns FieldResult, it
    // gives every position the same error path, checked once below before count moves on.
    auto read = [&]() -> FieldResult {
      switch (count) {
        case 0: TAVREL_READ_FIELD(field.role, read_optional_text(src)); break;
        case 1: TAVREL_READ_FIELD(field.dim, read_count(src)); break;
        case 2: TAVREL_READ_FIELD(field.encoding, read_optional_field(src, decode_encoding_preference)); break;
        case 3: TAVREL_READ_FIELD(field.range, read_optional_field(src, read_range)); break;
        default: {
          // Counted, not examined, to name the whole length.
          if (auto s = src.skip_value(); !s) return std::unexpected(s.error());
        }
      }
      return {};
    };
    if (auto r2 = read(); !r2) return std::unexpected(r2.error());
    ++count;
  }
  // Whatever the length, the count names the missing dim.
  if (count < 2) return std::unexpected(src.error(base::json_invalid_length(1, "struct FieldWire with 4 elements")));
  // Extra elements were skipped but still counted, so a list of six reports 6 rather than stopping
  // at 5. Lengths 2, 3 and 4 pass, with encoding and range left unset where the list ends early.
  if (count > 4) return std::unexpected(src.error(base::json_invalid_length(count, "4 elements in sequence")));
  return field;
}

}  // namespace

// Accepts a field as a list or as an object and gives the same FieldWire for both: ["g", 1] and
// {"role": "g", "dim": 1} are equal in effect. Peeking leaves the value unread for whichever
// reader takes it.
std::expected<FieldWire, base::JsonError> decode_field_wire(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role", "dim", "encoding", "range"};
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Array) return decode_field_wire_list(src);
  if (*token != base::JsonToken::Object) return std::unexpected(src.invalid_type("struct FieldWire"));
  FieldWire field;
  // FieldWire fields are read without a store for other names, so null is passed, unlike for the
  // tags above.
  auto seen = read_record_members(src, kFields, nullptr, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(field.role, read_optional_text(src)); break;
      case 1: TAVREL_READ_FIELD(field.dim, read_count(src)); break;
      case 2: TAVREL_READ_FIELD(field.encoding, read_optional_field(src, decode_encoding_preference)); break;
      default: TAVREL_READ_FIELD(field.range, read_optional_field(src, read_range)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Index 1 is dim, the only required name in this form; role may be left out. In the list form
  // role can't be left out, since dim is found by its position after it.
  if (!(*seen)[1]) return std::unexpected(src.error(base::json_missing_field("dim")));
  return field;
}

// Works in three stages: decode_field_wire reads the shape of each element, check_state_field
// turns it into a StateField, and build_state_layout judges the fields together. The last two know
// nothing of the source, so their errors are passed through src.error to become a JsonError.
std::expected<StateLayout, base::JsonError> decode_split_layout(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"fields"};
  std::vector<StateField> fields;
  auto seen = read_record_members(src, kFields, nullptr, [&](std::size_t) -> FieldResult {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type("a sequence"));
    if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
    for (;;) {
      auto more = src.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto wire = decode_field_wire(src);
      if (!wire) return std::unexpected(wire.error());
      // Checked as soon as it is read, so the first bad field stops the decode while src is still
      // just past it. The wire value is moved from and must not be used afterwards.
      auto field = check_state_field(std::move(*wire));
      if (!field) return std::unexpected(src.error(field.error()));
      fields.push_back(std::move(*field));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("fields")));
  // Runs only when the list is complete. An empty "fields" array passes the presence test above,
  // so it is build_state_layout that decides about it.
  auto layout = build_state_layout(std::move(fields));
  if (!layout) return std::unexpected(src.error(layout.error()));
  return std::move(*layout);
}

// Every member is written, even at its default, so a tag decoded from a role alone comes out with
// layout and upside_down spelled out.
void write_image_tag(base::JsonWriter& w, const ImageTag& tag) {
  w.begin_object();
  w.key("type");
  w.string("image");
  w.key("role");
  w.string(tag.role);
  w.key("layout");
  w.string(image_layout_name(tag.layout));
  w.key("upside_down");
  w.boolean(tag.upside_down);
  write_unrecognized_fields(w, tag.unrecognized_fields);
  w.end_object();
}

namespace {

// Writes the key in both cases, with null for no value, where write_image and write_state_part
// would leave the key out. Shared by state tags and split fields so both show a missing encoding
// alike.
void write_optional_preference(base::JsonWriter& w, const std::optional<EncodingPreference>& p) {
  w.key("encoding");
  if (p) {
    write_encoding_preference(w, *p);
  } else {
    w.null();
  }
}

// The counterpart for ranges, under the same rule that a written key must be followed by exactly
// one value.
void write_optional_range(base::JsonWriter& w, const std::optional<SpecRange>& r) {
  w.key("range");
  if (r) {
    write_spec_range(w, r->min, r->max);
  } else {
    w.null();
  }
}

}  // namespace

void write_state_tag(base::JsonWriter& w, const StateTag& tag) {
  w.begin_object();
  w.key("type");
  w.string("state");
  w.key("role");
  w.string(tag.role);
  write_optional_preference(w, tag.encoding);
  write_optional_range(w, tag.range);
  write_unrecognized_fields(w, tag.unrecognized_fields);
  w.end_object();
}

void write_text_tag(base::JsonWriter& w, const TextTag& tag) {
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("role");
  w.string(tag.role);
  write_unrecognized_fields(w, tag.unrecognized_fields);
  w.end_object();
}

// Fields come out as objects whichever form they were read from. A field with role "g", dim 1 and
// nothing else is written as {"role": "g", "dim": 1, "encoding": null, "range": null}.
void write_split_layout(base::JsonWriter& w, const StateLayout& layout) {
  w.begin_object();
  w.key("type");
  w.string("split");
  w.key("fields");
  w.begin_array();
  for (const auto& f : layout.fields()) {
    w.begin_object();
    w.key("role");
    // A field may have no role, and the null written for it is read back through
    // read_optional_text in decode_field_wire.
    if (f.role) {
      w.string(*f.role);
    } else {
      w.null();
    }
    w.key("dim");
    w.unsigned_integer(f.dim);
    write_optional_preference(w, f.encoding);
    write_optional_range(w, f.range);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace tavrel::adapters
