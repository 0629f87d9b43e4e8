// Custom encodings: decoding in member order, and canonical writing.
#include "adapters/custom_encoding.h"

#include "adapters/record_fields.h"
#include "base/debug_quote.h"

namespace tavrel::adapters {
namespace {

constexpr std::string_view kEnumExpecting = "enum RotationEncoding";

// The match is by exact name, and the error lists the accepted names. Both the plain string form
// and the single-key object form come through here, so they fail with the same text.
std::expected<RotationEncoding, base::JsonError> known_encoding_named(base::JsonSource& src,
                                                                       const std::string& name) {
  if (auto e = rotation_encoding_from_str(name)) return *e;
  return std::unexpected(src.error(base::json_unknown_variant(name, kRotationEncodingNames)));
}

// A name, or the enum form: an object whose one member is the name with null.
std::expected<RotationEncoding, base::JsonError> read_rotation_encoding_enum(base::JsonSource& src) {
  // Peeking leaves the token in place, so the branch chosen below still reads the value from its
  // start.
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::String) {
    auto s = src.read_string();
    if (!s) return std::unexpected(s.error());
    return known_encoding_named(src, *s);
  }
  if (*token != base::JsonToken::Object) return std::unexpected(src.invalid_type(kEnumExpecting));
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  auto key = src.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty key result means the object closed at once: {} has no name to look up.
  if (!*key) return std::unexpected(src.error(base::json_invalid_value("map", "map with a single key")));
  // The name is checked before its value, so {"rot7d": 5} reports the unknown variant, not the 5.
  auto e = known_encoding_named(src, **key);
  if (!e) return e;
  auto unit = src.peek();
  if (!unit) return std::unexpected(unit.error());
  // Only null may follow the name, because the encodings carry no payload: {"rot6d": null} passes
  // and {"rot6d": 1} fails.
  if (*unit != base::JsonToken::Null) return std::unexpected(src.invalid_type("unit variant"));
  if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  // This call must find the end of the object. It also consumes the close, without which the
  // caller's next read would start inside this object.
  auto end = src.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(src.key_error(base::json_invalid_value("map", "map with a single key")));
  return e;
}

}  // namespace

std::expected<CustomEncoding, base::JsonError> decode_custom_encoding(base::JsonSource& src) {
  static constexpr std::string_view kFields[] = {"base", "name", "from_base", "to_base"};
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  CustomEncoding c;
  // Kept apart from the values because a null transform leaves its optional empty, so a repeat
  // after null could not be told from a first occurrence.
  bool seen[4] = {false, false, false, false};
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The index found here also selects the seen flag and the branch below, so the order of
    // kFields must match those branches: 0 base, 1 name, 2 from_base, 3 to_base.
    std::size_t field = 0;
    while (field < 4 && kFields[field] != **key) ++field;
    if (field == 4) return std::unexpected(src.key_error(base::json_unknown_field(**key, kFields)));
    if (seen[field]) return std::unexpected(src.key_error(base::json_duplicate_field(**key)));
    seen[field] = true;
    if (field == 0) {
      auto e = read_rotation_encoding_enum(src);
      if (!e) return std::unexpected(e.error());
      c.base = *e;
    } else if (field == 1) {
      // Unlike the transforms, a null name is refused; leaving the member out is the way to get
      // the default "custom".
      auto s = base::read_string_expecting(src, "a string");
      if (!s) return std::unexpected(s.error());
      c.name = std::move(*s);
    } else {
      auto s = read_optional_text(src);
      if (!s) return std::unexpected(s.error());
      (field == 2 ? c.from_base : c.to_base) = std::move(*s);
    }
  }
  if (!seen[0]) return std::unexpected(src.error(base::json_missing_field("base")));
  // Tests the values and not the seen flags, so {"base": "rot6d", "from_base": null} fails just as
  // if from_base were absent. The name is in the message because it is already read by now.
  if (!c.from_base && !c.to_base) {
    return std::unexpected(src.error("custom encoding " + base::debug_quote(c.name) +
                                     " needs at least one of from_base (observation side) or to_base "
                                     "(action side)"));
  }
  return c;
}

std::expected<EncodingSpec, base::JsonError> decode_encoding_spec(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Object) {
    auto c = decode_custom_encoding(src);
    if (!c) return std::unexpected(c.error());
    return EncodingSpec(std::move(*c));
  }
  // Refused here and not in decode_encoding_preference, whose own message would not mention the
  // custom object form.
  if (*token != base::JsonToken::String && *token != base::JsonToken::Array) {
    return std::unexpected(
        src.invalid_type("an encoding name, a list of encoding names, or a custom-encoding object"));
  }
  auto p = decode_encoding_preference(src);
  if (!p) return std::unexpected(p.error());
  return EncodingSpec(std::move(*p));
}

std::expected<ActuatorEncoding, base::JsonError> decode_actuator_encoding(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Object) {
    auto c = decode_custom_encoding(src);
    if (!c) return std::unexpected(c.error());
    return ActuatorEncoding(std::move(*c));
  }
  // An array ends up here too, which is how a list of names is refused on the action side, even a
  // list of one.
  if (*token != base::JsonToken::String) return std::unexpected(src.invalid_type(kEnumExpecting));
  auto s = src.read_string();
  if (!s) return std::unexpected(s.error());
  auto e = known_encoding_named(src, *s);
  if (!e) return std::unexpected(e.error());
  return ActuatorEncoding(*e);
}

void write_custom_encoding(base::JsonWriter& w, const CustomEncoding& c) {
  w.begin_object();
  w.key("base");
  w.string(rotation_encoding_name(c.base));
  // The default name is left out and decoding restores it, so a document that spells out "custom"
  // and one that omits it write the same text.
  if (c.name != "custom") {
    w.key("name");
    w.string(c.name);
  }
  if (c.from_base) {
    w.key("from_base");
    w.string(*c.from_base);
  }
  // With neither transform set the result would be text that decode_custom_encoding refuses, so
  // callers must pass a CustomEncoding that keeps the at-least-one rule.
  if (c.to_base) {
    w.key("to_base");
    w.string(*c.to_base);
  }
  w.end_object();
}

void write_encoding_spec(base::JsonWriter& w, const EncodingSpec& s) {
  if (const auto* p = std::get_if<EncodingPreference>(&s)) {
    write_encoding_preference(w, *p);
  } else {
    // std::get throws on the wrong alternative; the else branch is sound only while the variant
    // has exactly two. A third alternative needs its own branch here and in
    // write_actuator_encoding.
    write_custom_encoding(w, std::get<CustomEncoding>(s));
  }
}

void write_actuator_encoding(base::JsonWriter& w, const ActuatorEncoding& e) {
  if (const auto* r = std::get_if<RotationEncoding>(&e)) {
    w.string(rotation_encoding_name(*r));
  } else {
    write_custom_encoding(w, std::get<CustomEncoding>(e));
  }
}

}  // namespace tavrel::adapters
