// Finding the value a plan's source path names in a step's observation map.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_value.h"
#include "adapters/node_path.h"

namespace tavrel::adapters {

// The value at `source`, borrowed from `observation`. The top-level key is
// the path's first segment when it is a Dict key, else kWholeObservationKey;
// the segments after it (all of them when the key is "<obs>") are walked from
// the value under that key. Fails with, the walked path shown whole:
// - "observation is missing entry '{key}' for source '{path}'; available:
//   [{keys}]"
// - "observation path '{walked}' expected a Dict at '{key}', got {kind word}"
//   (or "a Tuple at [{i}]")
// - "observation path '{walked}' is missing key '{key}'; available: [{keys}]"
// - "observation path '{walked}' index [{i}] is out of range (len {n})"
// Keys are listed in ascending byte order, joined by ", ".
std::expected<const Value*, std::string> resolve_observation_path(
    const ObservationMap& observation, const NodePath& source);

}  // namespace tavrel::adapters
