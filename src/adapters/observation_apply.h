// Observation application: one step's observation map turned into the
// model's input tree by the plan's observation plans.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "adapters/custom_input_provider.h"

namespace tavrel::adapters {

// Runs `plans` in order over `observation`, computing at most one payload per
// model input and placing it at its input path (place_payload): images
// through the image pipeline, state inputs through apply_state_plan, text
// inputs from their env leaf or their fill, custom inputs through
// `provider`. An input with no payload is left out; when nothing was placed
// the result is an empty Map. The first failure ends the application and is
// returned unchanged; nothing partial is kept. Text inputs fail with "text
// input '{input}' resolved to '{source}', but {value} is not a string" (the
// value in its diagnostic form), and with the lookup's error when the env
// leaf is missing and there is no fill to fall back to.
std::expected<Value, std::string> apply_obs_plans(std::span<const ObservationPlan> plans,
                                                  const ObservationMap& observation,
                                                  const CustomInputProvider& provider);

// The payload of one text input, or nothing when it is served from no
// source and has no fill.
std::expected<std::optional<Value>, std::string> apply_text_plan(const TextPlan& plan,
                                                                 const ObservationMap& observation);

// The plan's observation side: apply_obs_plans over its observations.
std::expected<Value, std::string> apply_obs(const AdapterPlan& plan, const ObservationMap& observation,
                                            const CustomInputProvider& provider);

}  // namespace tavrel::adapters
