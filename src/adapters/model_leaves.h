// Model input leaves: the records of the leaves of a ModelSpec input tree.
//
// Each decoder takes the leaf object without its "type" member (inside a
// tree it is always a buffered object, so its members come in byte order of
// their names and a repeated name has already been resolved to its later
// value) and gives the record with its defaults, or the first failure. Each
// writer appends the canonical object, "type" first, then the record's
// members in their fixed order, then `unrecognized_fields`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "adapters/custom_encoding.h"
#include "adapters/encoding_preference.h"
#include "adapters/image_layout.h"
#include "adapters/record_fields.h"
#include "adapters/spec_numbers.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

enum class StateContainer : std::uint8_t { Array, List };
enum class TextContainer : std::uint8_t { Str, List };

struct Image {
  std::string role;
  std::optional<SpecCount> height;
  std::optional<SpecCount> width;
  ImageLayout layout = ImageLayout::Hwc;
  std::optional<SpecCount> channels;
  std::string dtype = "uint8";
  Normalize normalize;
  SpecCount lead_dims = 0;
  bool upside_down = false;
  std::string resample = "bilinear";
  bool allow_upscale = false;
  std::optional<FitPreference> fit;
  bool optional = false;
  std::optional<std::uint8_t> fill;
  SpecCount stack = 1;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const Image&, const Image&) = default;
};

// Never both dim and index.
struct StatePart {
  std::string role;
  std::optional<EncodingSpec> encoding;
  std::optional<SpecCount> dim;
  std::optional<SpecCount> index;
  std::optional<SpecRange> range;
  bool optional = false;

  // Only the role is set: written as the bare role string.
  bool is_bare() const { return !encoding && !dim && !index && !range && !optional; }

  friend bool operator==(const StatePart&, const StatePart&) = default;
};

// At least one component.
struct StateWire {
  std::vector<StatePart> components;
  std::optional<SpecCount> pad_to;
  std::string dtype = "float32";
  std::optional<ReshapeDims> reshape;
  StateContainer container = StateContainer::Array;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const StateWire&, const StateWire&) = default;
};

struct Text {
  std::string role;
  TextContainer container = TextContainer::Str;
  std::optional<std::string> fill;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const Text&, const Text&) = default;
};

// The transform is carried as text; nothing here imports, resolves or runs it.
struct Custom {
  std::string transform;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const Custom&, const Custom&) = default;
};

std::expected<Image, base::JsonError> decode_image(base::JsonSource& src);
std::expected<StateWire, base::JsonError> decode_state_wire(base::JsonSource& src);
std::expected<StatePart, base::JsonError> decode_state_part(base::JsonSource& src);
std::expected<Text, base::JsonError> decode_text(base::JsonSource& src);
std::expected<Custom, base::JsonError> decode_custom(base::JsonSource& src);

void write_image(base::JsonWriter& w, const Image& leaf);
void write_state_wire(base::JsonWriter& w, const StateWire& leaf);
void write_state_part(base::JsonWriter& w, const StatePart& part);
void write_text(base::JsonWriter& w, const Text& leaf);
void write_custom(base::JsonWriter& w, const Custom& leaf);

}  // namespace tavrel::adapters
