// Environment observations (space values) as the adapters read them: one
// lane's observation turned into the observation map of its step.
#pragma once

#include <expected>
#include <set>
#include <string>

#include "adapters/adapter_value.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::adapters {

// The observation map of one step. A non-Dict observation stands whole under
// "<obs>" (the referenced keys are not consulted). A Dict observation needs a
// Dict space ("dict observation value without a dict space") and gives, in
// the space's key order, each key that the plan references and the
// observation carries, converted under its member space; members the space
// does not list are never copied. An env key "<obs>" that the plan reads
// fails with "env observation has a top-level key '<obs>', which collides
// with the reserved whole-observation envelope key; rename the env key". The
// first conversion error is returned.
std::expected<ObservationMap, std::string> observation_map_from_value(
    const spaces::ValueTree& observation, const spaces::SpaceSpec& space,
    const std::set<std::string>& referenced_keys);

// One space value as a Value: a tensor shares its storage; a Discrete
// integer becomes a Number; MultiBinary flags and MultiDiscrete integers
// become tensors of the space's shape and element type ("multibinary
// observation leaf: {tensor error}", "multidiscrete observation leaf:
// {error}"); text is copied; a Dict (under a Dict space, "dict observation
// value without a dict space") keeps the members its space lists, in the
// space's order; a Tuple (under a Tuple space, "tuple observation value
// without a tuple space") pairs elements with member spaces as far as the
// shorter of the two goes.
std::expected<Value, std::string> observation_to_adapter_value(const spaces::ValueTree& value,
                                                                const spaces::SpaceSpec& space);

}  // namespace tavrel::adapters
