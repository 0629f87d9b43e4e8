// Applying successful reset and step replies to the episode account.
#include "env/server/internal/episode_tracker_requests.h"

#include <optional>

#include "env/server/internal/final_info.h"

namespace tavrel::env {

namespace {

// Turns the parallel lists of a reset and the vectors of a step reply into tracker calls, lane by
// lane. A reset opens episodes on the named lanes or, when none are named, on all. A step is
// checked first, then gathers the buffered episodes, then treats each lane by its state. Lists may
// be short: a missing entry means no seed or an empty id.
template <class T>
std::optional<T> at_position(std::span<const T> list, std::size_t k) {
  if (k >= list.size()) return std::nullopt;
  return list[k];
}

std::string id_at(std::span<const std::string> ids, std::size_t k) {
  return k < ids.size() ? ids[k] : std::string();
}

bool flag_at(const base::SharedBytes& mask, std::uint32_t lane) {
  return lane < mask.size() && mask.data()[lane] != std::byte{0};
}

}  // namespace

std::size_t record_reset_lanes(EpisodeTracker& tracker, std::span<const std::uint32_t> env_indices,
                               std::span<const std::int64_t> seeds,
                               std::span<const std::string> episode_ids, std::uint32_t lane_count) {
  if (!env_indices.empty()) {
    // Seeds and ids are matched by position, not by lane number: env_indices {3, 1} with seeds
    // {10, 20} gives lane 3 seed 10 and lane 1 seed 20.
    for (std::size_t k = 0; k < env_indices.size(); ++k) {
      tracker.record_reset(env_indices[k], at_position(seeds, k), id_at(episode_ids, k));
    }
    return env_indices.size();
  }
  for (std::uint32_t lane = 0; lane < lane_count; ++lane) {
    tracker.record_reset(lane, at_position(seeds, lane), id_at(episode_ids, lane));
  }
  return lane_count;
}

std::expected<std::vector<wire::env_pb::EpisodeMetadata>, LaneVectorError> record_step_lanes(
    EpisodeTracker& tracker, const wire::env_pb::StepResponse& response,
    std::span<const std::string> episode_ids, std::uint32_t lane_count, bool next_step) {
  // Comes before take_interrupted(), which empties the buffer, so after a rejected reply the
  // buffered episodes are still there for a later one.
  if (auto checked = check_lane_vectors(response.rewards, response.terminated_mask.span(),
                                        response.truncated_mask.span(), lane_count, next_step, tracker);
      !checked) {
    return std::unexpected(checked.error());
  }

  std::vector<wire::env_pb::EpisodeMetadata> completed = tracker.take_interrupted();
  for (std::uint32_t lane = 0; lane < lane_count; ++lane) {
    // The state is read once per lane, so a lane marked pending further down opens its next
    // episode on the following step, not on this one.
    switch (tracker.lane_state(lane)) {
      case LaneState::NoEpisode:
        break;
      case LaneState::PendingAutoreset:
        // This step carried the fresh observation: it opens the next
        // episode and is not one of its steps.
        tracker.record_reset(lane, std::nullopt, id_at(episode_ids, lane));
        break;
      case LaneState::Active: {
        const double reward = lane < response.rewards.size() ? response.rewards[lane] : 0.0;
        // Recorded before the flags are looked at, so the ending step counts: four earlier steps
        // of reward 1.0 and a last one of 1.0 give 5 steps and 5.0.
        tracker.record_step(lane, reward);
        const bool terminated = flag_at(response.terminated_mask, lane);
        const bool truncated = flag_at(response.truncated_mask, lane);
        if (!terminated && !truncated) break;
        if (auto episode = tracker.complete_episode(lane, terminated, truncated,
                                                    final_info_for_lane(response.infos, lane, lane_count))) {
          completed.push_back(std::move(*episode));
        }
        if (next_step) tracker.mark_autoreset_pending(lane);
        break;
      }
    }
  }
  return completed;
}

}  // namespace tavrel::env
