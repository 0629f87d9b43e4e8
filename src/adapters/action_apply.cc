/*
 * Turns a model action into the environment's action by running a plan over it. apply_action_plan
 * flattens the input, checks its width, and lets append_actuator add each actuator's values to one
 * shared output vector, so the order of actuators in the plan is the order of the result. The
 * plan-wide clip runs last, over the finished vector. The first failure ends the call and the
 * partial output is dropped; nothing is kept between calls.
 */
#include "adapters/action_apply.h"

#include <algorithm>
#include <fmt/format.h>

#include "adapters/rotation_convert.h"
#include "adapters/value_numeric.h"
#include "adapters/value_tensor_build.h"

namespace tavrel::adapters {

namespace {

// Plan numbers are doubles and are narrowed before use. A threshold of 0.1 then cancels an input
// of 0.1f to exactly 0, where double arithmetic would leave a small remainder.
float plan_f32(double v) { return static_cast<float>(v); }

// max(min, v) then min(max, ·): a NaN stays NaN, because every comparison
// with it is false.
float clamp_keeping_nan(float v, float lo, float hi) {
  // The lower bound goes first, so with crossed bounds the upper one wins: 0 with lo 2 and hi 1
  // becomes 2, then 1.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

void binarize_actuator_values(std::vector<float>& values, bool has_env_threshold) {
  for (float& v : values) {
    // Without an env threshold an exact zero is left alone: the model sits
    // on its own threshold and the env decides what that means.
    if (v == 0.0f && !has_env_threshold) continue;
    // A zero gets here only with an env threshold, where it means the value sat exactly on it, and
    // it counts as on. That includes -0.0, since -0.0 >= 0 holds.
    v = v >= 0.0f ? 1.0f : -1.0f;  // NaN is not >= 0
  }
}

std::expected<void, std::string> append_actuator(const ActuatorPlan& actuator, std::span<const float> action,
                                                 std::vector<float>& out) {
  // A fill returns before any of the steps below, so scales, thresholds and the actuator's own
  // clip do not touch it.
  if (actuator.fill) {
    out.insert(out.end(), actuator.fill->width, plan_f32(actuator.fill->value));
    return {};
  }
  // Resolution keeps every slice inside the model action; a plan built
  // otherwise is refused rather than read past the end.
  if (actuator.model_offset > actuator.model_end || actuator.model_end > action.size()) {
    return std::unexpected(fmt::format("action plan slice [{}, {}) lies outside the {}-dim model action",
                                       actuator.model_offset, actuator.model_end, action.size()));
  }
  // Works on a copy, so another actuator whose slice overlaps this one still reads the model's
  // original values.
  std::vector<float> values(action.begin() + actuator.model_offset, action.begin() + actuator.model_end);
  // Conversion comes first because it needs the rotation as a whole and may change the number of
  // values; the later steps work value by value on whatever width results.
  if (actuator.model_encoding && actuator.env_encoding && *actuator.model_encoding != *actuator.env_encoding) {
    auto converted = convert_rotation(values, *actuator.model_encoding, *actuator.env_encoding);
    if (!converted) return std::unexpected(std::move(converted.error()));
    values = std::move(*converted);
  }
  if (actuator.model_range && actuator.env_range) {
    const float a = plan_f32(actuator.model_range->first);
    const float b = plan_f32(actuator.model_range->second);
    const float c = plan_f32(actuator.env_range->first);
    const float d = plan_f32(actuator.env_range->second);
    const float width = b - a;
    // Tested after rounding to float, so two bounds that differ only as doubles are refused too.
    if (width == 0.0f) return std::unexpected(std::string("source range for an affine map has zero width"));
    // From [-1, 1] to [0, 10], 0 becomes (0 + 1) / 2 * 10 + 0 = 5. Nothing is clamped here: 2
    // becomes 15.
    for (float& v : values) v = ((v - a) / width) * (d - c) + c;
  }
  auto each = [&values](auto op) {
    for (float& v : values) v = op(v);
  };
  // The order of these six steps changes the result. With model_invert and a model_threshold of
  // 0.5, 1 becomes -1 and then -1.5; the other way round it would be -0.5.
  if (actuator.model_scale) each([s = plan_f32(*actuator.model_scale)](float v) { return v * s; });
  if (actuator.model_invert) each([](float v) { return -v; });
  if (actuator.model_threshold) each([t = plan_f32(*actuator.model_threshold)](float v) { return v - t; });
  if (actuator.env_scale) each([s = plan_f32(*actuator.env_scale)](float v) { return v * s; });
  if (actuator.env_invert) each([](float v) { return -v; });
  if (actuator.env_threshold) each([t = plan_f32(*actuator.env_threshold)](float v) { return v - t; });
  if (actuator.binary) binarize_actuator_values(values, actuator.env_threshold.has_value());
  if (actuator.clip && actuator.clip_range) {
    const float lo = plan_f32(actuator.clip_range->first);
    const float hi = plan_f32(actuator.clip_range->second);
    each([lo, hi](float v) { return clamp_keeping_nan(v, lo, hi); });
  }
  out.insert(out.end(), values.begin(), values.end());
  return {};
}

}  // namespace

std::expected<spaces::Tensor, std::string> apply_action_plan(const ActionPlan& plan, const Value& model_action) {
  auto flat = flatten_numeric(model_action);
  if (!flat) return std::unexpected(std::move(flat.error()));
  // Compares the count after flattening, so the input's shape does not matter, just how many
  // numbers it holds.
  if (flat->size() != plan.model_width) {
    return std::unexpected(
        fmt::format("expected {}-dim model action, got shape ({},)", plan.model_width, flat->size()));
  }
  std::vector<float> out;
  for (const ActuatorPlan& actuator : plan.actuators) {
    if (auto ok = append_actuator(actuator, *flat, out); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (plan.clip) {
    const float lo = plan_f32(plan.clip->first);
    const float hi = plan_f32(plan.clip->second);
    for (float& v : out) v = clamp_keeping_nan(v, lo, hi);
  }
  return tensor_from_f32(out);
}

std::expected<spaces::Tensor, std::string> apply_action(const AdapterPlan& plan, const Value& model_action) {
  return apply_action_plan(plan.action, model_action);
}

}  // namespace tavrel::adapters
