// Custom encodings, and the two "encoding" forms that may hold one.
//
// A custom encoding names a base rotation encoding and the host-side
// transforms to and from it; the adapters carry the transform names as text
// and never resolve or run them. A model input state part takes a preference
// or a custom encoding (`EncodingSpec`); an action component exactly one
// known encoding or a custom one (`ActuatorEncoding`), read straight from the
// document, where a list of names is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "adapters/encoding_preference.h"
#include "adapters/rotation_encoding.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

struct CustomEncoding {
  RotationEncoding base = RotationEncoding::QuatXyzw;
  std::string name = "custom";
  // At least one of the two is present.
  std::optional<std::string> from_base;  // observation side
  std::optional<std::string> to_base;    // action side

  friend bool operator==(const CustomEncoding&, const CustomEncoding&) = default;
};

using EncodingSpec = std::variant<EncodingPreference, CustomEncoding>;
using ActuatorEncoding = std::variant<RotationEncoding, CustomEncoding>;

// Reads a custom-encoding object member by member: unknown members and
// (from text) repeated members fail; "base" is required and is checked
// before the from/to rule.
std::expected<CustomEncoding, base::JsonError> decode_custom_encoding(base::JsonSource& src);

// Model input side: a name, a list of names, or a custom-encoding object.
std::expected<EncodingSpec, base::JsonError> decode_encoding_spec(base::JsonSource& src);

// Action side: one of the six names (else "unknown variant"), or a custom
// encoding object; every other type is "enum RotationEncoding".
std::expected<ActuatorEncoding, base::JsonError> decode_actuator_encoding(base::JsonSource& src);

// "base", then "name" unless it is "custom", then the transforms present.
void write_custom_encoding(base::JsonWriter& w, const CustomEncoding& c);
void write_encoding_spec(base::JsonWriter& w, const EncodingSpec& s);
void write_actuator_encoding(base::JsonWriter& w, const ActuatorEncoding& e);

}  // namespace tavrel::adapters
