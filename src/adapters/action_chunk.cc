/*
 * Cuts a model output that covers several time steps into one Value per step. Tensors are cut into
 * rows, a list is taken as already cut, and any other non-map value is a single step. Maps are cut
 * member by member and put back together as one map per step; split_action_chunk and
 * split_chunk_map call each other for this, so nested maps work too.
 */
#include "adapters/action_chunk.h"

#include <fmt/format.h>

#include <optional>

#include "spaces/tensor_ops.h"

namespace tavrel::adapters {

namespace {

std::vector<Value> single_chunk_step(Value step) {
  std::vector<Value> out;
  out.push_back(std::move(step));
  return out;
}

std::expected<std::vector<Value>, std::string> split_chunk_map(ValueMap members) {
  // Empty until the first member is split, which keeps "no member yet" apart from a real horizon
  // of 0.
  std::optional<std::size_t> horizon;
  std::vector<std::pair<std::string, std::vector<Value>>> split;
  for (auto& [key, member] : members) {
    auto steps = split_action_chunk(std::move(member));
    if (!steps) return steps;
    // A scalar member counts as one step, so it fails beside a member with three rows: 3 vs 1.
    if (horizon && *horizon != steps->size()) {
      return std::unexpected(
          fmt::format("action chunk fields disagree on horizon: {} vs {}", *horizon, steps->size()));
    }
    horizon = steps->size();
    split.emplace_back(key, std::move(*steps));
  }
  // An empty map gives no steps at all. Otherwise x with rows x0, x1 and y with y0, y1 become {x0,
  // y0} and {x1, y1}. All members have the same length by now, so out[i] stays in range.
  std::vector<Value> out(horizon.value_or(0), Value::map({}));
  for (auto& [key, steps] : split) {
    for (std::size_t i = 0; i < steps.size(); ++i) out[i].as_map()->emplace(key, std::move(steps[i]));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Value>, std::string> split_action_chunk(Value output) {
  if (const spaces::Tensor* tensor = output.as_tensor()) {
    // A rank 0 tensor has no axis to cut along, so it passes through whole.
    if (tensor->rank() == 0) return single_chunk_step(std::move(output));
    auto rows = spaces::unstack(*tensor);
    if (!rows) return std::unexpected("action chunk split failed: " + rows.error().message());
    std::vector<Value> out;
    out.reserve(rows->size());
    for (spaces::Tensor& row : *rows) out.push_back(Value::tensor(std::move(row)));
    return out;
  }
  if (ValueList* items = output.as_list()) return std::move(*items);
  if (ValueMap* members = output.as_map()) return split_chunk_map(std::move(*members));
  return single_chunk_step(std::move(output));
}

}  // namespace tavrel::adapters
