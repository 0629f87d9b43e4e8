/*
 * The routes are made by filling an AdapterPlan by hand and passing it to route_with, which adds
 * the action space and the hooks. The stacked variants start from a finished route and append to
 * its plan, so a change to box_route or echo_route reaches them too.
 */
#include "model/testing/engine_test_routes.h"

#include <memory>
#include <string>
#include <utility>

#include "spaces/value_test_support.h"

namespace tavrel::model::testing {
namespace {

spaces::SpaceSpec unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

// Only the plan and the observation space vary between routes; the action space is the
// three-element box even when observations are a Dict.
ServedRoute route_with(adapters::AdapterPlan plan, spaces::SpaceSpec observation_space) {
  ServedRoute route;
  route.plan = std::move(plan);
  route.observation_space = std::move(observation_space);
  route.action_space = unit_box();
  route.input_hook = std::make_shared<adapters::NoCustomInputProvider>();
  route.action_hook = std::make_shared<adapters::UnchangedEncodingHooks>();
  return route;
}

adapters::NodePath path_of(std::string key) { return adapters::NodePath{{adapters::NodePathSegment(std::move(key))}}; }

}  // namespace

ServedRoute box_route() {
  adapters::StatePlan state;
  state.input_path = path_of("state");
  state.pieces.push_back(adapters::StatePiece{});  // the whole observation
  adapters::AdapterPlan plan;
  plan.observations.emplace_back(std::move(state));
  return route_with(std::move(plan), unit_box());
}

ServedRoute echo_route() {
  adapters::StatePlan state;
  state.input_path = path_of("data");
  state.pieces.push_back(adapters::StatePiece{});
  adapters::AdapterPlan plan;
  plan.observations.emplace_back(std::move(state));
  adapters::ActuatorPlan passthrough;
  // The range 0 to 3 covers the whole model_width of 3, which equals the element count of
  // unit_box. A change to the box size has to be made in all of these numbers.
  passthrough.model_offset = 0;
  passthrough.model_end = 3;
  plan.action.actuators.push_back(std::move(passthrough));
  plan.action.model_width = 3;
  return route_with(std::move(plan), unit_box());
}

ServedRoute stacked_echo_route(std::uint32_t stack) {
  ServedRoute route = echo_route();
  // The path has to be the one echo_route gives its state input, so that the stacking applies to
  // that input. The stack depth is passed on unchecked.
  route.plan.stacked_inputs.push_back(adapters::StackedInput{path_of("data"), "data", stack});
  return route;
}

ServedRoute frame_stacked_route() {
  ServedRoute route = box_route();
  // This path is separate from the "state" input that box_route sets up.
  route.plan.stacked_inputs.push_back(adapters::StackedInput{path_of("frames"), "frames", 4});
  return route;
}

// The flag changes only the observation space; the plan with its single custom input is the same
// in both cases.
ServedRoute custom_input_route(bool dict_observation) {
  adapters::AdapterPlan plan;
  plan.observations.emplace_back(adapters::CustomPlan{path_of("custom"), "custom", "host_transform"});
  spaces::SpaceSpec space = dict_observation ? spaces::testing::dict_record({{"camera", unit_box()}, {"state", unit_box()}})
                                             : unit_box();
  return route_with(std::move(plan), std::move(space));
}

// A single push under the "frames" key, the name frame_stacked_route also uses, is enough to give
// the episode an entry.
void hold_episode_state(adapters::EpisodeStateMap& states, std::string_view episode_id) {
  states.push_frame(episode_id, "frames", 2, spaces::testing::f32_tensor({1, 2, 3}));
}

}  // namespace tavrel::model::testing
