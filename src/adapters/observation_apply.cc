/*
 * Turns each observation plan into at most one payload and merges the payloads, in plan order,
 * into a single input tree. The plan loop hands every plan to a dispatcher that picks the routine
 * for the plan's variant, and place_payload then puts the result at the plan's input path. Two
 * outcomes stay apart on the way: an error ends the run, while an empty optional only skips that
 * input.
 */
#include "adapters/observation_apply.h"

#include <fmt/format.h>

#include "adapters/image_apply.h"
#include "adapters/observation_lookup.h"
#include "adapters/payload_tree.h"
#include "adapters/state_input.h"

namespace tavrel::adapters {

namespace {

Value text_payload(std::string text, TextContainer container) {
  // With the List container, "stack" becomes List([Text("stack")]), a list of one element.
  if (container == TextContainer::List) return Value::list({Value::text(std::move(text))});
  return Value::text(std::move(text));
}

std::expected<std::optional<Value>, std::string> observation_payload(const ObservationPlan& plan,
                                                                     const ObservationMap& observation,
                                                                     const CustomInputProvider& provider) {
  if (const auto* image = std::get_if<ImagePlan>(&plan)) {
    auto value = apply_image_plan(*image, observation);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<Value>(std::move(*value));
  }
  if (const auto* state = std::get_if<StatePlan>(&plan)) {
    auto value = apply_state_plan(*state, observation);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<Value>(std::move(*value));
  }
  if (const auto* text = std::get_if<TextPlan>(&plan)) return apply_text_plan(*text, observation);
  // A custom plan is what remains after the three checks. std::get throws std::bad_variant_access
  // for anything else, so a new plan kind needs its own branch above this line.
  const auto& custom = std::get<CustomPlan>(plan);
  return provider.provide(custom.input_name, custom.transform, observation);
}

}  // namespace

std::expected<std::optional<Value>, std::string> apply_text_plan(const TextPlan& plan,
                                                                 const ObservationMap& observation) {
  if (plan.source_path) {
    auto found = resolve_observation_path(observation, *plan.source_path);
    if (found) {
      if (const std::string* text = (*found)->as_text()) return text_payload(*text, plan.container);
      // A value that is present but not text fails here even when a fill exists; the fill stands
      // in for a failed lookup, not for a value of the wrong kind.
      return std::unexpected(fmt::format("text input '{}' resolved to '{}', but {} is not a string",
                                         plan.input_path.display(), plan.source_path->display(),
                                         value_debug_text(**found)));
    }
    // A missing leaf falls back to the fill; without one, leaving the input
    // out would hide a broken source path behind a model input that is
    // silently absent.
    if (!plan.fill) return std::unexpected(std::move(found.error()));
  }
  // Reached without a source path, or after any lookup error, which includes an index out of range
  // or a wrong container on the way.
  if (plan.fill) return text_payload(*plan.fill, plan.container);
  return std::optional<Value>{};
}

std::expected<Value, std::string> apply_obs_plans(std::span<const ObservationPlan> plans,
                                                  const ObservationMap& observation,
                                                  const CustomInputProvider& provider) {
  // Unset means that nothing has been placed yet, which is not the same as an empty Map: a payload
  // with an empty input path can still become the root itself.
  std::optional<Value> tree;
  for (const ObservationPlan& plan : plans) {
    auto payload = observation_payload(plan, observation, provider);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!*payload) continue;
    // The explicit return type makes the lambda yield a reference into the plan instead of a copy
    // of the path. Every plan type must have an input_path for this to compile.
    const NodePath& input_path = std::visit([](const auto& p) -> const NodePath& { return p.input_path; }, plan);
    if (auto placed = place_payload(tree, input_path, std::move(**payload)); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
  }
  if (!tree) return Value::map({});
  return std::move(*tree);
}

std::expected<Value, std::string> apply_obs(const AdapterPlan& plan, const ObservationMap& observation,
                                            const CustomInputProvider& provider) {
  return apply_obs_plans(plan.observations, observation, provider);
}

}  // namespace tavrel::adapters
