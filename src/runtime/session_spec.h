// RuntimeSessionSpec: the description of one route that the runtime driver
// runs (who the two sides are, the environment's contract, the lane count,
// when episodes and the run end, the explicit seeds and the call timeouts),
// and the check every host makes before anything of the route starts.
//
// The host fills the spec once, validates it, and never changes it after:
// the route state, the driver, the route shutdown and the telemetry window
// only read it, possibly from several tasks at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/duration.h"
#include "wire/core_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

struct RuntimeSessionSpec {
  // Goes into every hook record and every model request context.
  std::string session_id;
  // Names the route in error texts and leads every request id.
  std::string env_id;
  // The component named by timeouts of environment calls.
  std::string env_component_id;
  // The component named by timeouts of model calls and by a mismatched
  // route identity.
  std::string model_component_id;
  std::uint64_t num_envs = 0;
  // The environment's contract as it came over the wire, autoreset number
  // unmapped: the check below refuses what this build cannot drive.
  wire::core_pb::EnvContract env_contract;
  std::string workflow_edition;
  // Source of derived per-lane seeds when `episode_seeds` is empty.
  std::optional<std::uint64_t> base_seed;
  // Completed episodes after which the run ends; unset: only failure or
  // cancellation ends it.
  std::optional<std::uint64_t> max_episodes;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  // Explicit seeds, one per reset lane, consumed in order.
  std::vector<std::uint64_t> episode_seeds;
  // Bound of each reset, and the reset request's `timeout_ms`.
  Duration env_reset_timeout;
  Duration model_predict_timeout;
  // Bound of each step, and the step request's `timeout_ms`.
  Duration env_step_timeout;
  // Bound of the environment close and of the model route close at the end.
  Duration route_shutdown_timeout;
  // Period of the telemetry window; zero runs no window.
  Duration telemetry_window_interval;
  // Whether the route shutdown closes the environment endpoint.
  bool close_env = false;
};

// Success, or the text of the first check that fails, in this order:
//  1-4. session_id, env_id, env_component_id, model_component_id empty once
//       trimmed of Unicode white space;
//  5.   num_envs 0;
//  6-7. no EnvSpec or no observation_space, then no action_space;
//  8-10. max_episodes 0, max_episode_steps not positive, max_episode_seconds
//       not greater than zero (NaN included), each only when set;
//  11.  explicit seeds that do not fill whole lane batches, or seeds or an
//       episode limit under an autoreset mode that lets the environment
//       reset its own lanes;
//  12.  a workflow edition this build does not implement;
//  13.  an autoreset mode the driver cannot run with this lane count.
// Reads nothing but the fields named; base_seed, the durations, close_env
// and the contract's own lane count are taken as they are.
std::expected<void, std::string> validate_session_spec(const RuntimeSessionSpec& spec);

// The contract's action space, or the empty space spec when the contract
// has no EnvSpec or no action space (never after a successful validation).
const wire::spaces_pb::SpaceSpec& action_space_or_default(const RuntimeSessionSpec& spec);

// Likewise for the observation space.
const wire::spaces_pb::SpaceSpec& observation_space_or_default(const RuntimeSessionSpec& spec);

// The one space spec with no shape, element type Unspecified and no kind,
// built on first use (safe against concurrent first use) and shared
// read-only for the rest of the process.
const wire::spaces_pb::SpaceSpec& empty_space_spec();

}  // namespace tavrel::runtime
