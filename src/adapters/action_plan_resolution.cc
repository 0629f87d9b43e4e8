/*
 * Works out, before any action is run, how a model's flat output feeds the environment's
 * actuators. The model's components are first laid end to end to give each role its offset, and
 * the environment's actuators are then walked in order, each becoming either a constant fill or a
 * matched pair. The layout must be complete before the walk starts, since actuators may name roles
 * in another order than the model. Any failure returns at once, so the order of the checks decides
 * which message a faulty declaration gets.
 */
#include "adapters/action_plan_resolution.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "adapters/role_registry.h"
#include "base/debug_quote.h"

namespace tavrel::adapters {

namespace {

// Where a role's values start in the flat output. The component pointer refers into the model's
// own component list and must not outlive it.
struct ModelSlice {
  std::uint32_t offset = 0;
  const Actuator* component = nullptr;
};

std::optional<PlanRange> action_plan_range(const std::optional<SpecRange>& r) {
  if (!r) return std::nullopt;
  return PlanRange{r->min, r->max};
}

// The plan entry of env actuator `a` fed by model component `m` at `offset`.
std::expected<ActuatorPlan, std::string> matched_actuator_plan(const std::string& role, const Actuator& m,
                                                               std::uint32_t offset, const Actuator& a) {
  const std::string quoted = base::debug_quote(role);
  const std::uint32_t n = m.dim;
  // Only roles with a fixed width in the registry are checked here; unknown roles and those of
  // another width kind go on. The environment's dim is compared further down.
  if (const auto entry = role_registry_entry(role); entry && entry->width.kind == RoleWidthKind::Fixed) {
    if (n != entry->width.fixed) {
      return std::unexpected(fmt::format("action role {}: model declares {} dims but the role is {}-D by convention",
                                         quoted, n, entry->width.fixed));
    }
  }
  std::optional<RotationEncoding> e_m;
  if (m.encoding) {
    if (const auto* known = std::get_if<RotationEncoding>(&*m.encoding)) {
      e_m = *known;
    } else {
      const CustomEncoding& custom = std::get<CustomEncoding>(*m.encoding);
      // A custom encoding on the model's side must be turned into its base before anything else
      // can use it, so to_base is required. The environment's side asks for no such thing below.
      if (!custom.to_base) return std::unexpected(fmt::format("action role {}: an action custom encoding needs to_base", quoted));
      const std::uint32_t base_width = rotation_encoding_width(custom.base);
      if (n != base_width) {
        return std::unexpected(fmt::format(
            "action role {}: a custom encoding preserves its base width {} but the actuator declares dim {}", quoted,
            base_width, n));
      }
      // From here on a custom encoding counts as its base, so it can be compared with a known one.
      e_m = custom.base;
    }
  }
  std::optional<RotationEncoding> e_a;
  if (a.encoding) {
    if (const auto* known = std::get_if<RotationEncoding>(&*a.encoding)) {
      e_a = *known;
    } else {
      e_a = std::get<CustomEncoding>(*a.encoding).base;
    }
  }
  // Past this check either both sides have an encoding or neither has. If they then differ, both
  // are set, which is what lets the width check below dereference them.
  if (e_m.has_value() != e_a.has_value()) {
    return std::unexpected(fmt::format("action role {}: cannot convert encoding {} to {}; both sides must declare a rotation encoding",
                                       quoted, format_encoding_name(e_m), format_encoding_name(e_a)));
  }
  // With no conversion to make, the two dims must be equal. With one, each side must have the
  // width of its own encoding: rot6d to axis_angle needs 6 and 3.
  if (e_m == e_a) {
    if (n != a.dim) {
      return std::unexpected(fmt::format("action role {}: model outputs {} dims but the env expects {}", quoted, n, a.dim));
    }
  } else if (n != rotation_encoding_width(*e_m) || a.dim != rotation_encoding_width(*e_a)) {
    return std::unexpected(fmt::format("action role {}: dims {}->{} do not match encodings {}->{}", quoted, n, a.dim,
                                       format_encoding_name(e_m), format_encoding_name(e_a)));
  }
  if (m.clip) {
    return std::unexpected(fmt::format("action role {}: clip is an env-side clamp; declare it on the env actuator", quoted));
  }
  const std::string threshold_text =
      fmt::format("action role {}: threshold requires a binary component (set binary=true)", quoted);
  bool binary = false;
  // An environment actuator marked binary settles the matter, and a model threshold needs no
  // binary flag of its own then. Otherwise a threshold on either side is accepted only if the
  // model component is binary, and without thresholds the model's flag is taken as it is.
  if (a.binary) {
    binary = true;
  } else if (a.threshold) {
    if (!m.binary) return std::unexpected(threshold_text);
    binary = true;
  } else {
    if (m.threshold && !m.binary) return std::unexpected(threshold_text);
    binary = m.binary;
  }
  if (a.clip && !a.range) {
    return std::unexpected(fmt::format("action role {}: clip=true clamps to range, but no range is declared", quoted));
  }

  ActuatorPlan plan;
  plan.role = role;
  plan.model_offset = offset;
  // Cannot wrap, because the caller has already summed all component dims with an overflow check.
  plan.model_end = offset + n;
  plan.model_scale = m.scale;
  plan.model_threshold = m.threshold;
  plan.model_invert = m.invert;
  plan.env_scale = a.scale;
  plan.env_threshold = a.threshold;
  plan.env_invert = a.invert;
  plan.binary = binary;
  plan.clip = a.clip;
  // Kept apart from env_range, which stays empty when both ranges are equal. The clamp needs its
  // limits in that case too.
  if (a.clip) plan.clip_range = action_plan_range(a.range);
  plan.model_encoding = e_m;
  plan.env_encoding = e_a;
  // Equal ranges (as numbers: -0 equals 0) remap nothing.
  const bool same_range = m.range && a.range && m.range->min == a.range->min && m.range->max == a.range->max;
  // A range declared on one side only counts as different, so it is stored and the other stays
  // empty.
  if (!same_range) {
    plan.model_range = action_plan_range(m.range);
    plan.env_range = action_plan_range(a.range);
  }
  return plan;
}

}  // namespace

std::expected<ActionPlan, std::string> resolve_action_plan(const ActionWire& model_output,
                                                           const std::optional<SpecRange>& env_clip,
                                                           const std::vector<Actuator>& env_actuators) {
  if (model_output.clip) {
    return std::unexpected(
        std::string("clip is an env-side actuator clamp; the model action declaration must leave it unset"));
  }
  std::map<std::string, ModelSlice, std::less<>> model_roles;
  std::uint32_t offset = 0;
  for (const Actuator& component : model_output.components) {
    // The slice is stored before the offset moves on, so it holds the component's start.
    // Components without a role are not stored but still take up room: dims 7, 2 and 1 start at 0,
    // 7 and 9.
    if (component.role && !model_roles.emplace(*component.role, ModelSlice{offset, &component}).second) {
      return std::unexpected(fmt::format("duplicate model action role {}", base::debug_quote(*component.role)));
    }
    // Stores the sum in offset and returns true if it did not fit 32 bits.
    if (__builtin_add_overflow(offset, component.dim, &offset)) {
      return std::unexpected(std::string("model action component dims overflow u32"));
    }
  }

  ActionPlan plan;
  plan.clip = action_plan_range(env_clip);
  plan.model_width = offset;
  std::set<std::string, std::less<>> env_roles;
  for (const Actuator& a : env_actuators) {
    // Actuators without a role are filled without looking at the model, and any number of them may
    // occur, as they skip the duplicate check.
    if (!a.role) {
      ActuatorPlan fill;
      fill.fill = ActuatorFill{a.dim, a.fill};
      plan.actuators.push_back(std::move(fill));
      continue;
    }
    const std::string& role = *a.role;
    // Comes before the lookup, so a repeated role is refused even if it is optional and the model
    // lacks it.
    if (!env_roles.insert(role).second) {
      return std::unexpected(fmt::format("duplicate env action role {}", base::debug_quote(role)));
    }
    const auto found = model_roles.find(role);
    if (found == model_roles.end()) {
      if (!a.optional) {
        std::vector<std::string> outputs;
        // The map yields the names sorted, so the message does not depend on the order of the
        // model's components.
        for (const auto& entry : model_roles) outputs.push_back(entry.first);
        return std::unexpected(fmt::format("env action needs role {} but the model only outputs {}",
                                           base::debug_quote(role), format_name_list(outputs)));
      }
      ActuatorPlan fill;
      // Unlike an actuator without a role, an optional one keeps its name in the plan although a
      // constant feeds it.
      fill.role = role;
      fill.fill = ActuatorFill{a.dim, a.fill};
      plan.actuators.push_back(std::move(fill));
      continue;
    }
    auto matched = matched_actuator_plan(role, *found->second.component, found->second.offset, a);
    if (!matched) return std::unexpected(std::move(matched.error()));
    plan.actuators.push_back(std::move(*matched));
  }
  return plan;
}

}  // namespace tavrel::adapters
