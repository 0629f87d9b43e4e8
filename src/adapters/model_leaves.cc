// Model input leaves: record decoding and canonical writing.
#include "adapters/model_leaves.h"

#include <array>

#include "base/debug_quote.h"

namespace tavrel::adapters {
namespace {

// Order is tied to StateContainer: the index of the matched name is cast to the enum, so "list" at
// 1 becomes List. write_state_wire spells "list" out itself, so a renamed entry has to change
// there too.
constexpr std::array<std::string_view, 2> kStateContainerNames = {"array", "list"};
// Used both ways: decode_text casts an index in this array to TextContainer, and write_text
// indexes it with the enum value. Reordering it without the enum would swap the two containers.
constexpr std::array<std::string_view, 2> kTextContainerNames = {"str", "list"};

}  // namespace

std::expected<Image, base::JsonError> decode_image(base::JsonSource& src) {
  // The position of a name here is its case number in the switch below, and position 0 is also the
  // one tested for presence. A name inserted in the middle shifts every later case; "stack", the
  // last of the fifteen, is index 14 and falls to default.
  static constexpr std::string_view kFields[] = {"role",      "height",     "width",  "layout",        "channels",
                                                 "dtype",     "normalize",  "lead_dims", "upside_down", "resample",
                                                 "allow_upscale", "fit",    "optional", "fill",        "stack"};
  Image leaf;
  // The callback runs with src standing at the member's value and must consume it. Members can
  // arrive in any order, so no case may rely on another having run, and checks on the whole record
  // wait until after the call.
  auto seen = read_record_members(src, kFields, &leaf.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(leaf.role, read_text(src)); break;
      case 1: TAVREL_READ_FIELD(leaf.height, read_optional_field(src, read_count)); break;
      case 2: TAVREL_READ_FIELD(leaf.width, read_optional_field(src, read_count)); break;
      case 3: {
        std::size_t layout = 0;
        TAVREL_READ_FIELD(layout, read_enum_field(src, kImageLayoutNames));
        leaf.layout = static_cast<ImageLayout>(layout);
        break;
      }
      case 4: TAVREL_READ_FIELD(leaf.channels, read_optional_field(src, read_count)); break;
      case 5: TAVREL_READ_FIELD(leaf.dtype, read_text(src)); break;
      case 6: TAVREL_READ_FIELD(leaf.normalize, read_normalize(src)); break;
      case 7: TAVREL_READ_FIELD(leaf.lead_dims, read_count(src)); break;
      case 8: TAVREL_READ_FIELD(leaf.upside_down, read_flag(src)); break;
      case 9: TAVREL_READ_FIELD(leaf.resample, read_text(src)); break;
      case 10: TAVREL_READ_FIELD(leaf.allow_upscale, read_flag(src)); break;
      case 11: TAVREL_READ_FIELD(leaf.fit, read_optional_field(src, decode_fit_preference)); break;
      case 12: TAVREL_READ_FIELD(leaf.optional, read_flag(src)); break;
      case 13: TAVREL_READ_FIELD(leaf.fill, read_optional_field(src, read_byte)); break;
      default:
        // The one count here that is read with a limit, 64; the other counts go through plain
        // read_count.
        TAVREL_READ_FIELD(leaf.stack, read_bounded_count(src, "stack", 64));
        break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Tests that the member was present, not what it held. Every other member may be missing and
  // then keeps the default from the struct. As this comes after the whole record is read, a bad
  // value elsewhere is reported before a missing role.
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  return leaf;
}

// Takes two forms, told apart by peeking so that the chosen reader still finds the value unread.
// Used for each element of a state input's components.
std::expected<StatePart, base::JsonError> decode_state_part(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role", "encoding", "dim", "index", "range", "optional"};
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  StatePart part;
  if (*token == base::JsonToken::String) {
    // The short form sets the role alone, so is_bare() holds and write_state_part gives the same
    // string back. An object holding only a role ends in the same state and is also written as a
    // string.
    TAVREL_READ_FIELD(part.role, src.read_string());
    return part;
  }
  if (*token != base::JsonToken::Object) {
    return std::unexpected(src.invalid_type("a role name (string) or a state-part object"));
  }
  // StatePart has no unrecognized_fields member, so there is nowhere to keep other names and null
  // is passed.
  auto seen = read_record_members(src, kFields, nullptr, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(part.role, read_text(src)); break;
      case 1: TAVREL_READ_FIELD(part.encoding, read_optional_field(src, decode_encoding_spec)); break;
      case 2: TAVREL_READ_FIELD(part.dim, read_optional_field(src, read_count)); break;
      case 3: TAVREL_READ_FIELD(part.index, read_optional_field(src, read_count)); break;
      case 4: TAVREL_READ_FIELD(part.range, read_optional_field(src, read_range)); break;
      default: TAVREL_READ_FIELD(part.optional, read_flag(src)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  // Has to wait until the record is complete, since either member may be read first. It looks at
  // the values held, not at which names were seen. This is where the rule stated on StatePart is
  // enforced for decoded parts.
  if (part.dim && part.index) {
    return std::unexpected(src.error("state part " + base::debug_quote(part.role) +
                                     " sets both dim and index; index selects one element and dim truncates "
                                     "to the leading N -- set one, not both"));
  }
  return part;
}

std::expected<StateWire, base::JsonError> decode_state_wire(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"components", "pad_to", "dtype", "reshape", "container"};
  StateWire leaf;
  // Appends straight to leaf.components and returns success from inside the loop once the array
  // has no more elements. The two element forms can be mixed: ["a", {"role": "b", "dim": 3}] gives
  // two parts, the second with dim 3. The first bad element ends the read with its own error.
  auto read_components = [&]() -> FieldResult {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type("a sequence"));
    if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
    for (;;) {
      auto more = src.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto part = decode_state_part(src);
      if (!part) return std::unexpected(part.error());
      leaf.components.push_back(std::move(*part));
    }
  };
  auto seen = read_record_members(src, kFields, &leaf.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      // Returned directly because read_components stores into leaf itself, leaving no value to
      // assign.
      case 0: return read_components();
      case 1: TAVREL_READ_FIELD(leaf.pad_to, read_optional_field(src, read_count)); break;
      case 2: TAVREL_READ_FIELD(leaf.dtype, read_text(src)); break;
      case 3: TAVREL_READ_FIELD(leaf.reshape, read_optional_field(src, read_reshape_dims)); break;
      default: {
        std::size_t c = 0;
        TAVREL_READ_FIELD(c, read_enum_field(src, kStateContainerNames));
        leaf.container = static_cast<StateContainer>(c);
        break;
      }
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Must come before the empty test: a missing member also leaves the vector empty and would
  // otherwise get the wrong message. Input with "components": [] passes here and is refused by the
  // next line.
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("components")));
  if (leaf.components.empty()) return std::unexpected(src.error("a state input needs at least one component"));
  return leaf;
}

std::expected<Text, base::JsonError> decode_text(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role", "container", "fill"};
  Text leaf;
  auto seen = read_record_members(src, kFields, &leaf.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(leaf.role, read_text(src)); break;
      case 1: {
        std::size_t c = 0;
        TAVREL_READ_FIELD(c, read_enum_field(src, kTextContainerNames));
        // Index 0 is Str and 1 is List, following kTextContainerNames. When the member is missing,
        // the struct's default of Str stays.
        leaf.container = static_cast<TextContainer>(c);
        break;
      }
      default: TAVREL_READ_FIELD(leaf.fill, read_optional_text(src)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("role")));
  return leaf;
}

std::expected<Custom, base::JsonError> decode_custom(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"transform"};
  Custom leaf;
  // The index is ignored because kFields has a single name, so it can only be 0. A second name
  // would need a switch here.
  auto seen = read_record_members(src, kFields, &leaf.unrecognized_fields, [&](std::size_t) -> FieldResult {
    TAVREL_READ_FIELD(leaf.transform, read_text(src));
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("transform")));
  return leaf;
}

// Members up to resample go through this function whatever their value, while allow_upscale, fit,
// optional, fill and stack are left out at their defaults. Reading the result back restores those
// defaults from the struct, so a changed default in Image must be matched by the condition here.
void write_image(base::JsonWriter& w, const Image& leaf) {
  w.begin_object();
  w.key("type");
  w.string("image");
  w.key("role");
  w.string(leaf.role);
  write_optional_count(w, "height", leaf.height, true);
  write_optional_count(w, "width", leaf.width, true);
  w.key("layout");
  w.string(image_layout_name(leaf.layout));
  write_optional_count(w, "channels", leaf.channels, false);
  w.key("dtype");
  w.string(leaf.dtype);
  w.key("normalize");
  // A range takes the place of the flag: when one is set, only its min and max are written and
  // normalize.on is not looked at.
  if (leaf.normalize.range) {
    write_spec_range(w, leaf.normalize.range->min, leaf.normalize.range->max);
  } else {
    w.boolean(leaf.normalize.on);
  }
  w.key("lead_dims");
  w.unsigned_integer(leaf.lead_dims);
  w.key("upside_down");
  w.boolean(leaf.upside_down);
  w.key("resample");
  w.string(leaf.resample);
  if (leaf.allow_upscale) {
    w.key("allow_upscale");
    w.boolean(true);
  }
  if (leaf.fit) {
    w.key("fit");
    write_fit_preference(w, *leaf.fit);
  }
  if (leaf.optional) {
    w.key("optional");
    w.boolean(true);
  }
  // Tests presence, not value, so a fill of 0 is still written as "fill": 0, while an unset one
  // leaves no key.
  if (leaf.fill) {
    w.key("fill");
    w.unsigned_integer(*leaf.fill);
  }
  // 1 is the default in Image. A stack of 4 is written as "stack": 4; a stack of 1 leaves no key
  // and decodes to 1 again.
  if (leaf.stack != 1) {
    w.key("stack");
    w.unsigned_integer(leaf.stack);
  }
  write_unrecognized_fields(w, leaf.unrecognized_fields);
  w.end_object();
}

void write_state_part(base::JsonWriter& w, const StatePart& part) {
  // Must be decided before begin_object, as the bare form is a string and not an object. is_bare()
  // has to cover every member other than role, or a set member would be lost here without notice.
  if (part.is_bare()) {
    w.string(part.role);
    return;
  }
  w.begin_object();
  w.key("role");
  w.string(part.role);
  if (part.encoding) {
    w.key("encoding");
    write_encoding_spec(w, *part.encoding);
  }
  write_optional_count(w, "dim", part.dim, false);
  write_optional_count(w, "index", part.index, false);
  if (part.range) {
    w.key("range");
    write_spec_range(w, part.range->min, part.range->max);
  }
  if (part.optional) {
    w.key("optional");
    w.boolean(true);
  }
  w.end_object();
}

void write_state_wire(base::JsonWriter& w, const StateWire& leaf) {
  w.begin_object();
  w.key("type");
  w.string("state");
  w.key("components");
  w.begin_array();
  // Each part picks its own form, so the array can hold strings and objects side by side. Order is
  // kept as decoded.
  for (const auto& part : leaf.components) write_state_part(w, part);
  w.end_array();
  write_optional_count(w, "pad_to", leaf.pad_to, false);
  w.key("dtype");
  w.string(leaf.dtype);
  // A reshape that is set but has no dims would still be written, as an empty array, which keeps
  // it distinct from an unset one. The dims are signed, hence integer rather than
  // unsigned_integer.
  if (leaf.reshape) {
    w.key("reshape");
    w.begin_array();
    for (std::int64_t d : *leaf.reshape) w.integer(d);
    w.end_array();
  }
  // Array is the default and leaves no key. This differs from write_text, which writes its
  // container each time.
  if (leaf.container == StateContainer::List) {
    w.key("container");
    w.string("list");
  }
  write_unrecognized_fields(w, leaf.unrecognized_fields);
  w.end_object();
}

void write_text(base::JsonWriter& w, const Text& leaf) {
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("role");
  w.string(leaf.role);
  w.key("container");
  w.string(kTextContainerNames[static_cast<std::size_t>(leaf.container)]);
  w.key("fill");
  // The key is already written, so a value must follow in both branches. Null stands for no fill,
  // which keeps it apart from a fill that is an empty string.
  if (leaf.fill) {
    w.string(*leaf.fill);
  } else {
    w.null();
  }
  write_unrecognized_fields(w, leaf.unrecognized_fields);
  w.end_object();
}

void write_custom(base::JsonWriter& w, const Custom& leaf) {
  w.begin_object();
  w.key("type");
  w.string("custom");
  w.key("transform");
  w.string(leaf.transform);
  // Comes after the record's own members, as in the other leaf writers, so the fixed part of the
  // object keeps its order whatever extra names were carried along.
  write_unrecognized_fields(w, leaf.unrecognized_fields);
  w.end_object();
}

}  // namespace tavrel::adapters
