// The step cap of an episode: how many steps the driver lets one episode of
// a route run before it truncates it itself.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/session_spec.h"

namespace tavrel::runtime {

// The cap an episode gets when the spec sets none and the driver owns the
// lane resets: an environment that never ends an episode would otherwise
// hold the route forever.
inline constexpr std::int64_t kDefaultEpisodeStepCap = 100'000;

// `max_episode_steps` when set; otherwise kDefaultEpisodeStepCap unless the
// autoreset mode is NEXT_STEP or SAME_STEP, under which the environment
// owns the lane resets and there is no cap (nullopt).
std::optional<std::int64_t> episode_step_cap(const RuntimeSessionSpec& spec);

}  // namespace tavrel::runtime
