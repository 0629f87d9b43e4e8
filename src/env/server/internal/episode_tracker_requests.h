// How a successful reset or step reply updates the episode account: which
// lanes start episodes with which seed and id, which count a step, which
// complete, in the order the service applies them.
//
// Both run under the tracker lock, after the backend operation succeeded
// within its deadline; a failed or timed-out request records nothing and
// does not call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "env/server/internal/episode_tracker.h"
#include "env/server/internal/lane_vectors.h"
#include "wire/env_pb.h"

namespace tavrel::env {

// Starts the episodes of a reset and returns how many lanes it recorded.
// A partial reset (non-empty `env_indices`, already checked by
// check_partial_reset) records the lanes in request order, lane k taking
// the seed and id at position k; a full reset records lanes 0 to
// `lane_count` - 1, each taking the seed and id at its own position. A list
// too short gives no seed / the empty id; entries past the lanes are ignored.
std::size_t record_reset_lanes(EpisodeTracker& tracker, std::span<const std::uint32_t> env_indices,
                               std::span<const std::int64_t> seeds,
                               std::span<const std::string> episode_ids, std::uint32_t lane_count);

// Accounts one step of every lane and returns the episodes to report: the
// interrupted ones first (take_interrupted), then those this step ended, in
// lane order. The step result must pass check_lane_vectors first; if it
// does not, that error is returned and the tracker is left untouched.
// Per lane: no episode, nothing; pending autoreset, a new episode with no
// seed and the id at the lane's position of `episode_ids` (the step itself
// is not counted); active, the step is counted with the lane's reward
// (0.0 past the end of `rewards`) and, when terminated or truncated (false
// past a mask's end), the episode completes with the lane's final info and,
// under `next_step`, the lane is marked pending.
std::expected<std::vector<wire::env_pb::EpisodeMetadata>, LaneVectorError> record_step_lanes(
    EpisodeTracker& tracker, const wire::env_pb::StepResponse& response,
    std::span<const std::string> episode_ids, std::uint32_t lane_count, bool next_step);

}  // namespace tavrel::env
