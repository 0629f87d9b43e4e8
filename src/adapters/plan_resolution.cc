/*
 * Pairs one environment's tags and spaces with one model's spec and builds an AdapterPlan. Field
 * gates run first, then the join, then the role maps built from its result; the model's input tree
 * is walked against those maps, and the action side is resolved after it. The walk shares one
 * InputResolution, to which each resolved leaf appends its plan, so the plans stand in walk order.
 * Each step returns an expected, and the first failure's message leaves through resolve_plan.
 * Notes are gathered from the finished parts before these are moved into the plan.
 */
#include "adapters/plan_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/action_plan_resolution.h"
#include "adapters/field_gates.h"
#include "adapters/image_input_resolution.h"
#include "adapters/join.h"
#include "adapters/resolution_maps.h"
#include "adapters/state_input_resolution.h"
#include "base/debug_quote.h"

namespace tavrel::adapters {

namespace {

// A role the env offers as text wins even when a fill is set. Without a match, the
// unrecognized-role check runs before the fill is considered, so a role the env declares under an
// unknown kind fails even with a fill.
std::expected<TextPlan, std::string> resolve_text_input(const Text& input, const NodePath& path,
                                                        const ResolutionMaps& maps) {
  TextPlan plan;
  plan.input_path = path;
  plan.fill = input.fill;
  plan.container = input.container;
  if (const auto found = maps.texts.find(input.role); found != maps.texts.end()) {
    plan.source_path = found->second;
    return plan;
  }
  if (auto ok = check_unrecognized_role(maps, path, input.role); !ok) return std::unexpected(std::move(ok.error()));
  // source_path stays unset here, which tells a plan fed by its fill from one that reads an env
  // leaf.
  if (input.fill) return plan;
  return std::unexpected(fmt::format("model input {} needs text role {} but the env offers {} and no fill is set",
                                     base::debug_quote(path.display()), base::debug_quote(input.role),
                                     format_name_list(resolution_map_roles(maps.texts))));
}

// State of one walk over the model's input tree. The maps are held by reference and must outlive
// it; plans grows by one for each resolved leaf.
struct InputResolution {
  const ResolutionMaps& maps;
  bool trust_entrypoints;
  std::vector<ObservationPlan> plans;
};

std::expected<void, std::string> resolve_input_leaf(InputResolution& r, const ModelLeaf& leaf, const NodePath& path) {
  if (const auto* unknown = std::get_if<Unrecognized>(&leaf)) {
    return std::unexpected(fmt::format("model input {} is of unrecognized kind {}; upgrade the runtime",
                                       base::debug_quote(path.display()), base::debug_quote(unknown->kind)));
  }
  const ModelLeafKnown& known = std::get<ModelLeafKnown>(leaf);
  // A placeholder, since the expected has to hold something before a kind is chosen; each branch
  // below overwrites it or returns.
  std::expected<ObservationPlan, std::string> plan = std::unexpected(std::string());
  if (const auto* image = std::get_if<Image>(&known)) {
    plan = resolve_image_input(*image, path, r.maps);
  } else if (const auto* state = std::get_if<StateWire>(&known)) {
    plan = resolve_state_input(*state, path, r.maps);
  } else if (const auto* text = std::get_if<Text>(&known)) {
    plan = resolve_text_input(*text, path, r.maps);
  } else {
    // Whatever was not handled above must be Custom: std::get throws std::bad_variant_access for
    // another alternative, so a new known kind needs its own branch before this one.
    const Custom& custom = std::get<Custom>(known);
    if (!r.trust_entrypoints) {
      return std::unexpected(fmt::format(
          "custom input {} references entrypoint {}; pass resolve(..., trust_entrypoints=True) to allow importing it",
          base::debug_quote(path.display()), base::debug_quote(custom.transform)));
    }
    plan = CustomPlan{path, path.display(), custom.transform};
  }
  if (!plan) return std::unexpected(std::move(plan.error()));
  r.plans.push_back(std::move(*plan));
  return {};
}

// Depth first: Dict members are held in byte order of their names already.
std::expected<void, std::string> resolve_input_tree(InputResolution& r, const InputNode& node, const NodePath& path) {
  if (const ModelLeaf* leaf = node.leaf()) return resolve_input_leaf(r, *leaf, path);
  if (const auto* dict = node.dict()) {
    for (const auto& member : *dict) {
      if (auto ok = resolve_input_tree(r, member.node, node_path_child(path, member.name)); !ok) return ok;
    }
    return {};
  }
  // Neither leaf nor dict, so the node must be a tuple. Its elements are addressed by position, as
  // in feat[0].
  const auto& tuple = *node.tuple();
  for (std::size_t i = 0; i < tuple.size(); ++i) {
    if (auto ok = resolve_input_tree(r, tuple[i], node_path_child(path, i)); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> resolution_field_gates(const EnvTags& env_tags, const ModelSpec& model_spec) {
  if (auto ok = check_observation_tree(env_tags.observation, NodePath{}, false); !ok) return ok;
  if (auto ok = check_action_components(env_tags.action.components); !ok) return ok;
  if (auto ok = check_model_input_tree(model_spec.input, NodePath{}, false); !ok) return ok;
  return check_action_components(model_spec.output.components);
}

std::vector<Advisory> resolution_notes(const JoinedTags& joined, const std::vector<ObservationPlan>& plans,
                                       const ActionPlan& action) {
  std::vector<Advisory> notes;
  for (const UnrecognizedLeaf& leaf : joined.unrecognized) {
    notes.push_back(env_feature_dropped_note(leaf.path, leaf.role, leaf.kind));
  }
  for (const ObservationPlan& plan : plans) {
    if (const auto* state = std::get_if<StatePlan>(&plan)) {
      // A piece qualifies when the model gives a range but there is no source range to remap from.
      // Zero-filled pieces have no source at all and do not count. One such piece is enough, so an
      // input gets a single note.
      const auto noop = std::ranges::find_if(state->pieces, [](const StatePiece& p) {
        return !p.zero_fill && p.model_range && !p.source_range;
      });
      if (noop != state->pieces.end()) notes.push_back(state_range_noop_note(state->input_path));
    } else if (const auto* image = std::get_if<ImagePlan>(&plan); image && image->rebinding) {
      notes.push_back(camera_rebinding_note(image->input_path, *image->rebinding));
    }
  }
  for (const ActuatorPlan& actuator : action.actuators) {
    if (actuator.model_range && !actuator.env_range) notes.push_back(action_range_noop_note(actuator.role));
  }
  // The notes were gathered by source; sorting by text mixes the sources, and equal texts keep
  // their gathering order.
  std::ranges::stable_sort(notes, [](const Advisory& a, const Advisory& b) { return a.message < b.message; });
  return notes;
}

}  // namespace

std::expected<AdapterPlan, std::string> resolve_plan(const EnvTags& env_tags, const SpaceView& observation,
                                                     const SpaceView& action, const ModelSpec& model_spec,
                                                     bool trust_entrypoints) {
  if (auto ok = resolution_field_gates(env_tags, model_spec); !ok) return std::unexpected(std::move(ok.error()));
  auto joined = join(env_tags, observation, action);
  if (!joined) return std::unexpected(std::move(joined.error().message));
  auto maps = build_resolution_maps(*joined);
  if (!maps) return std::unexpected(std::move(maps.error()));

  InputResolution inputs{*maps, trust_entrypoints, {}};
  if (auto ok = resolve_input_tree(inputs, model_spec.input, NodePath{}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto action_plan = resolve_action_plan(model_spec.output, joined->clip, joined->actuators);
  if (!action_plan) return std::unexpected(std::move(action_plan.error()));

  AdapterPlan plan;
  // Has to come before the moves below, which empty the action plan and the input plans it reads.
  plan.notes = resolution_notes(*joined, inputs.plans, *action_plan);
  plan.action = std::move(*action_plan);
  // Paths are copied here while inputs.plans is still whole. An image with stack 3 is listed, one
  // with stack 1 is not.
  for (const ObservationPlan& observation_plan : inputs.plans) {
    const auto* image = std::get_if<ImagePlan>(&observation_plan);
    if (image && image->stack > 1) {
      plan.stacked_inputs.push_back(StackedInput{image->input_path, image->input_path.display(), image->stack});
    }
  }
  plan.observations = std::move(inputs.plans);
  // The join's own advisories stay apart from plan.notes and are not part of its sort.
  plan.join_notes = std::move(joined->advisories);
  return plan;
}

}  // namespace tavrel::adapters
