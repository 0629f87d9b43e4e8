// State inputs: one model input vector gathered from observation leaves,
// then typed, padded and shaped as the model declares it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"

namespace tavrel::adapters {

// The payload of a state input. Each piece in order appends its values to
// one 32-bit float vector: a zero-fill piece its dim zeros; any other piece
// the flattened source value, cut to its split-layout field, converted
// between rotation encodings, narrowed to its index or its first dim values,
// and remapped from the env's range to the model's (in 32-bit floats, when
// both are set and differ). The vector is then padded with zeros to pad_to,
// cast to the plan's dtype, reshaped, and given as a Tensor or, for the list
// container, as a flat List of Numbers. Fails with the lookup, flattening,
// rotation and cast texts unchanged, or with:
// - "state layout field '{source}' needs indices [{a}, {b}) but the runtime
//   observation has only {n} elements"
// - "state piece '{source}' needs {n} elements but the runtime observation
//   has only {m} elements" (an index or a dim past the values: a shorter
//   vector would shift every piece after it, so it is refused)
// - "source range for an affine map has zero width"
// - "state for '{input}' has {n} dims, more than pad_to={p}"
// - "unsupported state dtype {dtype}"
// - the reshape texts of resolve_state_reshape
std::expected<Value, std::string> apply_state_plan(const StatePlan& plan, const ObservationMap& observation);

// The dimensions a model's reshape list gives `count` elements, the one -1
// inferred. Checked in list order: "reshape allows at most one -1
// dimension", "invalid reshape dimension {d}", "reshape dimensions {list}
// overflow"; then "cannot reshape {count} elements into {list}" when the
// list does not fit (an empty list fits one element only; a -1 beside a
// zero product never fits). The list is written as requested, "[2, -1]".
std::expected<std::vector<std::int64_t>, std::string> resolve_state_reshape(
    std::span<const std::int64_t> dims, std::uint64_t count);

}  // namespace tavrel::adapters
