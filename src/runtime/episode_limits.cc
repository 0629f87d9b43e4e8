// The default step cap rule.
#include "runtime/episode_limits.h"

namespace tavrel::runtime {

// Picks the step cap: the spec's own value wins under every mode, and a mode number other than the
// two named here, even an unknown one, gets the default.
std::optional<std::int64_t> episode_step_cap(const RuntimeSessionSpec& spec) {
  if (spec.max_episode_steps) return spec.max_episode_steps;
  const std::int32_t mode = spec.env_contract.autoreset_mode;
  if (mode == static_cast<std::int32_t>(wire::core_pb::WireAutoresetMode::NEXT_STEP) ||
      mode == static_cast<std::int32_t>(wire::core_pb::WireAutoresetMode::SAME_STEP)) {
    return std::nullopt;
  }
  return kDefaultEpisodeStepCap;
}

}  // namespace tavrel::runtime
