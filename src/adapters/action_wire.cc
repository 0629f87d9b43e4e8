// Action sides: component records, side checks and canonical writing.
#include "adapters/action_wire.h"

#include <cmath>
#include <set>

#include "base/debug_quote.h"

namespace tavrel::adapters {

// Members are dispatched by their index in kFields, so the switch below and the [1] test on the
// seen flags must follow the order of that array. Members outside the list are collected in
// a.unrecognized_fields, from which write_actuator writes them back. Rules that span several
// members or components are left to check_action_side.
std::expected<Actuator, base::JsonError> decode_actuator(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"role",  "dim",       "encoding", "range", "binary", "scale",
                                                 "invert", "threshold", "clip",     "fill",  "optional"};
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Object) return std::unexpected(src.invalid_type("struct Actuator"));
  Actuator a;
  auto seen = read_record_members(src, kFields, &a.unrecognized_fields, [&](std::size_t i) -> FieldResult {
    switch (i) {
      case 0: TAVREL_READ_FIELD(a.role, read_optional_text(src)); break;
      case 1: TAVREL_READ_FIELD(a.dim, read_count(src)); break;
      case 2: TAVREL_READ_FIELD(a.encoding, read_optional_field(src, decode_actuator_encoding)); break;
      case 3: TAVREL_READ_FIELD(a.range, read_optional_field(src, read_range)); break;
      case 4: TAVREL_READ_FIELD(a.binary, read_flag(src)); break;
      case 5: TAVREL_READ_FIELD(a.scale, read_optional_field(src, read_spec_number)); break;
      case 6: TAVREL_READ_FIELD(a.invert, read_flag(src)); break;
      case 7: TAVREL_READ_FIELD(a.threshold, read_optional_field(src, read_spec_number)); break;
      case 8: TAVREL_READ_FIELD(a.clip, read_flag(src)); break;
      // Unlike scale and threshold, where null counts as absent, fill refuses null. Leaving the
      // member out keeps the default 0.0, which means no fill.
      case 9: TAVREL_READ_FIELD(a.fill, read_plain_float(src)); break;
      default: TAVREL_READ_FIELD(a.optional, read_flag(src)); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // The record's default dim is 0, so without this test a component lacking the member would be
  // read as having dim 0.
  if (!(*seen)[1]) return std::unexpected(src.error(base::json_missing_field("dim")));
  return a;
}

// A component goes through all its tests before the next one is looked at. If the first
// "action/gripper" has fill 0.5 and the second repeats the role, the fill message is returned,
// because the repeat is not reached.
std::expected<void, std::string> check_action_side(const std::vector<Actuator>& components) {
  // The views point into the role strings of `components`, which stay unchanged for the length of
  // the call.
  std::set<std::string_view> roles;
  for (const auto& a : components) {
    // This has to come first: the opaque branch below accepts a fill of any value, so an infinite
    // one would pass there unnoticed.
    if (!std::isfinite(a.fill)) {
      const std::string role = a.role ? "Some(" + base::debug_quote(*a.role) + ")" : "None";
      return std::unexpected("actuator " + role + " fill must be finite");
    }
    if (!a.role) {
      // A flag given as false passes like an absent one, since the record does not tell them
      // apart. Unrecognized members are not looked at.
      if (a.encoding || a.range || a.scale || a.threshold || a.binary || a.invert || a.clip || a.optional) {
        return std::unexpected(std::string(
            "a role-less (opaque) actuator carries only dim and fill; drop "
            "encoding/range/scale/invert/threshold/binary/clip/optional (an opaque actuator is already always "
            "filled)"));
      }
      // Opaque components skip the role tests, so several may stand in one side and each may have
      // a nonzero fill.
      continue;
    }
    if (!roles.insert(*a.role).second) {
      return std::unexpected("an action layout declares role " + base::debug_quote(*a.role) + " more than once");
    }
    if (a.fill != 0.0 && !a.optional) {
      return std::unexpected("actuator " + base::debug_quote(*a.role) +
                             ": fill applies only to a role-less (opaque) or optional actuator; a roled, "
                             "non-optional actuator takes its values from the model");
    }
  }
  return {};
}

namespace {

// Each element is decoded straight from `src`, which is how a failure gets its index in the list.
// The token is peeked first so that a non-array is reported as a wrong type.
std::expected<std::vector<Actuator>, base::JsonError> read_actuator_list(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type("a sequence"));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  std::vector<Actuator> components;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return components;
    auto a = decode_actuator(src);
    if (!a) return std::unexpected(a.error());
    components.push_back(std::move(*a));
  }
}

// Positional form: element 0 is the components, element 1 the clip. [[]] is accepted with no clip,
// [] fails with length 0, and a third element is refused. The caller has already seen the array
// token.
std::expected<ActionWire, base::JsonError> read_action_wire_list(base::JsonSource& src) {
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  ActionWire side;
  for (std::size_t i = 0;; ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (i == 0) return std::unexpected(src.error(base::json_invalid_length(0, "struct ActionWire with 2 elements")));
      return side;
    }
    if (i == 0) {
      TAVREL_READ_FIELD(side.components, read_actuator_list(src));
    } else if (i == 1) {
      TAVREL_READ_FIELD(side.clip, read_optional_field(src, read_range));
    } else {
      return std::unexpected(src.error("trailing characters"));
    }
  }
}

}  // namespace

std::expected<ActionWire, base::JsonError> decode_action_wire(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"components", "clip"};
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  ActionWire side;
  if (*token == base::JsonToken::Array) {
    TAVREL_READ_FIELD(side, read_action_wire_list(src));
  } else if (*token == base::JsonToken::Object) {
    // Passing nullptr instead of a collector makes an unknown member an error here, while a
    // component keeps its unknown members.
    auto seen = read_record_members(src, kFields, nullptr, [&](std::size_t i) -> FieldResult {
      if (i == 0) {
        TAVREL_READ_FIELD(side.components, read_actuator_list(src));
      } else {
        TAVREL_READ_FIELD(side.clip, read_optional_field(src, read_range));
      }
      return {};
    });
    if (!seen) return std::unexpected(seen.error());
    if (!(*seen)[0]) return std::unexpected(src.error(base::json_missing_field("components")));
  } else {
    return std::unexpected(src.invalid_type("struct ActionWire"));
  }
  // Both forms meet here. The side is complete by now, so a read failure in a later component or
  // in clip is reported before a rule broken by an earlier component.
  if (auto checked = check_action_side(side.components); !checked) {
    return std::unexpected(src.error(checked.error()));
  }
  return side;
}

// Key order is fixed. dim, encoding, range and binary are written even at their defaults; the
// other members appear only when they differ from theirs, so "invert": false in the input
// vanishes.
void write_actuator(base::JsonWriter& w, const Actuator& a) {
  w.begin_object();
  if (a.role) {
    w.key("role");
    w.string(*a.role);
  }
  w.key("dim");
  w.unsigned_integer(a.dim);
  w.key("encoding");
  if (a.encoding) {
    write_actuator_encoding(w, *a.encoding);
  } else {
    w.null();
  }
  w.key("range");
  if (a.range) {
    write_spec_range(w, a.range->min, a.range->max);
  } else {
    w.null();
  }
  w.key("binary");
  w.boolean(a.binary);
  if (a.scale) {
    w.key("scale");
    w.number(*a.scale);
  }
  if (a.invert) {
    w.key("invert");
    w.boolean(true);
  }
  if (a.threshold) {
    w.key("threshold");
    w.number(*a.threshold);
  }
  if (a.clip) {
    w.key("clip");
    w.boolean(true);
  }
  // -0.0 == 0.0: a negative zero fill is no fill.
  if (a.fill != 0.0) {
    w.key("fill");
    w.number(a.fill);
  }
  if (a.optional) {
    w.key("optional");
    w.boolean(true);
  }
  // Kept members come after all known ones, wherever they stood in the input.
  write_unrecognized_fields(w, a.unrecognized_fields);
  w.end_object();
}

// A side read as a list is still written as an object: [[], [0, 1]] becomes
// {"components":[],"clip":[0.0,1.0]}.
void write_action_wire(base::JsonWriter& w, const ActionWire& side) {
  w.begin_object();
  w.key("components");
  w.begin_array();
  for (const auto& a : side.components) write_actuator(w, a);
  w.end_array();
  w.key("clip");
  if (side.clip) {
    write_spec_range(w, side.clip->min, side.clip->max);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace tavrel::adapters
