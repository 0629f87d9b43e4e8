// Served routes for the engine's tests, built directly as plan records, and
// a way to give a route's episodes adapter state.
//
// Every route observes a float32 Box of three elements in [-1, 1] and acts
// in the same space, with the adapters' hooks that change nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "adapters/episode_state.h"
#include "model/engine/served_route.h"

namespace tavrel::model::testing {

// One state input "state" holding the whole observation.
ServedRoute box_route();

// A route whose model input is {"data": the observation} and whose action
// plan passes the model's three numbers through, so that a model echoing
// its input acts with the observation it was given.
ServedRoute echo_route();

// echo_route with its "data" input frame-stacked over `stack` frames.
ServedRoute stacked_echo_route(std::uint32_t stack);

// box_route with a frame-stacked input named "frames" of depth 4.
ServedRoute frame_stacked_route();

// One custom input; over a Dict observation {"camera", "state"} when
// `dict_observation`, else over the Box.
ServedRoute custom_input_route(bool dict_observation);

// Gives `episode_id` state in `states` (a frame window), as a predict of a
// frame-stacked route would.
void hold_episode_state(adapters::EpisodeStateMap& states, std::string_view episode_id);

}  // namespace tavrel::model::testing
