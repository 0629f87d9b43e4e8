// Action application: the model's action turned into the environment's flat
// action vector, actuator by actuator.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {

// The env action for `model_action` under `plan`: a float32 tensor of shape
// [n], n the sum of the widths the actuators produce. The action is
// flattened (flatten_numeric) and must hold model_width values; then each
// actuator in order appends either its fill or its slice of the model
// action, converted between rotation encodings, remapped from the model's
// range to the env's, scaled, inverted and thresholded on the model side
// and then on the env side, binarized and clipped. The layout clip finally
// clamps every value, fills included. All arithmetic is in 32-bit floats,
// with the plan's numbers rounded to 32 bits first; a NaN survives clipping.
// Fails with the flattening and rotation texts unchanged, "expected
// {model_width}-dim model action, got shape ({count},)", or "source range
// for an affine map has zero width" (also for an empty slice).
std::expected<spaces::Tensor, std::string> apply_action_plan(const ActionPlan& plan, const Value& model_action);

// The plan's action side: apply_action_plan over its action plan.
std::expected<spaces::Tensor, std::string> apply_action(const AdapterPlan& plan, const Value& model_action);

}  // namespace tavrel::adapters
