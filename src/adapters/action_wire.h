// Action sides: the "action" member of EnvTags and the "output" member of
// ModelSpec, a list of action components read straight from the document.
//
// Members are read in document order, so failures carry exact locations
// (action.components[0].dim). Once the side is read, its components are
// checked one after the other: finite fill, what an opaque (role-less)
// component may carry, one component per role, and fill only where no model
// output feeds the component.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "adapters/custom_encoding.h"
#include "adapters/record_fields.h"
#include "adapters/spec_numbers.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

struct Actuator {
  std::optional<std::string> role;  // absent: opaque
  SpecCount dim = 0;
  std::optional<ActuatorEncoding> encoding;
  std::optional<SpecRange> range;
  bool binary = false;
  std::optional<double> scale;
  bool invert = false;
  std::optional<double> threshold;
  bool clip = false;
  double fill = 0.0;
  bool optional = false;
  UnrecognizedFields unrecognized_fields;

  friend bool operator==(const Actuator&, const Actuator&) = default;
};

struct ActionWire {
  std::vector<Actuator> components;
  std::optional<SpecRange> clip;

  friend bool operator==(const ActionWire&, const ActionWire&) = default;
};

// One component object ("struct Actuator"); "dim" is required.
std::expected<Actuator, base::JsonError> decode_actuator(base::JsonSource& src);

// A side as an object, or as the list [components, clip?]; then the side
// checks.
std::expected<ActionWire, base::JsonError> decode_action_wire(base::JsonSource& src);

// The side checks alone, component by component; the message of the first
// failure.
std::expected<void, std::string> check_action_side(const std::vector<Actuator>& components);

// {"components":[...],"clip":...}, both keys always.
void write_action_wire(base::JsonWriter& w, const ActionWire& side);
void write_actuator(base::JsonWriter& w, const Actuator& a);

}  // namespace tavrel::adapters
