// Observation tags: the records of the leaves of an EnvTags observation tree.
//
// Like the model input leaves, each decoder takes the buffered tag object
// without its "type" member. Image, state and text tags keep unknown members
// in `unrecognized_fields`; a split tag and its fields refuse them. A split
// tag is held in its validated form, a `StateLayout`.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "adapters/encoding_preference.h"
#include "adapters/image_layout.h"
#include "adapters/record_fields.h"
#include "adapters/spec_numbers.h"
#include "adapters/state_layout.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

struct ImageTag {
  std::string role;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

struct StateTag {
  std::string role;
  std::optional<EncodingPreference> encoding;
  std::optional<SpecRange> range;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const StateTag&, const StateTag&) = default;
};

struct TextTag {
  std::string role;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const TextTag&, const TextTag&) = default;
};

std::expected<ImageTag, base::JsonError> decode_image_tag(base::JsonSource& src);
std::expected<StateTag, base::JsonError> decode_state_tag(base::JsonSource& src);
std::expected<TextTag, base::JsonError> decode_text_tag(base::JsonSource& src);

// One split field, as an object or as the list [role, dim, encoding?, range?].
std::expected<FieldWire, base::JsonError> decode_field_wire(base::JsonSource& src);

// The split tag (`SplitLayoutWire`): its "fields", each checked as it is
// read, then the layout as a whole.
std::expected<StateLayout, base::JsonError> decode_split_layout(base::JsonSource& src);

void write_image_tag(base::JsonWriter& w, const ImageTag& tag);
void write_state_tag(base::JsonWriter& w, const StateTag& tag);
void write_text_tag(base::JsonWriter& w, const TextTag& tag);
void write_split_layout(base::JsonWriter& w, const StateLayout& layout);

}  // namespace tavrel::adapters
