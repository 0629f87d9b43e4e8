// Action plan resolution: which slice of the model's flat action feeds each
// environment actuator, with which encoding conversion, range remap, scale,
// threshold, inversion, binarization and clip, and which actuators are
// filled with constants.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "adapters/action_wire.h"
#include "adapters/adapter_plan.h"
#include "adapters/spec_numbers.h"

namespace tavrel::adapters {

// The plan of `model_output` against the joined env actuators (ranges
// already filled in from the action space) and the env's clip, or the first
// failure, in this order: a model-side clip; the model layout (a role met
// twice, a width sum past u32); then each env actuator in order: opaque ones
// filled, a role met twice, a role the model lacks (filled when optional),
// and the checks of a matched pair (registry width, custom encodings,
// encodings and dims, a model-side component clip, binary and threshold, clip
// without range).
std::expected<ActionPlan, std::string> resolve_action_plan(const ActionWire& model_output,
                                                           const std::optional<SpecRange>& env_clip,
                                                           const std::vector<Actuator>& env_actuators);

}  // namespace tavrel::adapters
