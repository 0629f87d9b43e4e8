// Paths, float tensors and observation maps for the adapters' application
// tests and benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter_value.h"
#include "adapters/node_path.h"
#include "adapters/testing/tensor_builders.h"
#include "adapters/value_numeric.h"

namespace tavrel::adapters::testing {

// NodePath from segments: path({"obs", 0}) is obs[0]. Ints are indices.
struct PathSegmentArg {
  PathSegmentArg(const char* key) : segment(std::string(key)) {}
  PathSegmentArg(int index) : segment(static_cast<std::size_t>(index)) {}
  NodePathSegment segment;
};
inline NodePath path(std::initializer_list<PathSegmentArg> segments) {
  NodePath out;
  for (const auto& s : segments) out.segments.push_back(s.segment);
  return out;
}

inline spaces::Tensor f32_tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
  return typed_tensor(spaces::DType::Float32, values, std::move(shape));
}
inline spaces::Tensor f32_tensor(const std::vector<float>& values) {
  return typed_tensor(spaces::DType::Float32, values);
}
inline Value f32_value(const std::vector<float>& values) { return Value::tensor(f32_tensor(values)); }

// An observation map of the given top-level entries.
inline ObservationMap observation(std::vector<std::pair<std::string, Value>> entries) {
  ObservationMap out;
  for (auto& [key, value] : entries) out.insert_or_assign(key, std::move(value));
  return out;
}
// The whole observation under "<obs>".
inline ObservationMap whole_observation(Value value) {
  ObservationMap out;
  out.emplace(std::string(kWholeObservationKey), std::move(value));
  return out;
}

}  // namespace tavrel::adapters::testing
