// The model-input description: a one-line account of what the adapters
// handed the model, appended to the failures of a model call so that a
// model author sees the shape of the input that made the model fail.
//
//   tensor     "{dtype}[{d0}, {d1}, ...]" ("[]" without dimensions)
//   text       "text(len={bytes})"
//   bytes      "bytes(len={n})"
//   number     "number"
//   list       "list(len={n}, first={first})", "list(len=0)"
//   map        "{key: value, ...}" in ascending key order
#pragma once

#include <span>
#include <string>

#include "adapters/adapter_value.h"
#include "wire/service_error.h"

namespace tavrel::model::internal {

std::string describe_value(const adapters::Value& value);

// "adapter-assembled model input (per lane): {first lane}; lanes: {n}", or
// "adapter-assembled model input: (no lanes)".
std::string describe_model_input(std::span<const adapters::Value> inputs);

// A Model or Internal failure with a line feed and `description` appended
// to its message (a Model failure keeps its recoverable flag); any other
// case unchanged.
wire::ServiceError with_model_input(wire::ServiceError error, const std::string& description);

}  // namespace tavrel::model::internal
