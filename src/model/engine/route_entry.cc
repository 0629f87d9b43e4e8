/*
 * Keeps a route's per-episode adapter state in step with the lanes that run it, and publishes its
 * size through atomics that are read without the entry's mutex.
 */
#include "model/engine/route_entry.h"

#include <algorithm>
#include <utility>

namespace tavrel::model {

RouteEntry::RouteEntry(std::shared_ptr<const ServedRoute> served_route, std::shared_ptr<HeldStats> stats)
    : served_route_(std::move(served_route)),
      stats_(std::move(stats)),
      episode_states_(adapters::new_episode_state_map()) {
  refresh_stats();
}

void RouteEntry::refresh_stats() {
  stats_->held_episodes.store(episode_states_.episode_count(), std::memory_order_relaxed);
  stats_->held_state_bytes.store(adapters::held_state_bytes(episode_states_), std::memory_order_relaxed);
}

void RouteEntry::begin_lane_episodes(std::span<const wire::model_pb::EpisodeInfo> episodes) {
  const auto still_running = [&episodes](const std::string& id) {
    return std::any_of(episodes.begin(), episodes.end(),
                       [&id](const wire::model_pb::EpisodeInfo& episode) { return episode.episode_id == id; });
  };
  // Eviction goes first because it needs the old ids. From lanes {a, b} to {b, c}, a is evicted,
  // while b only changed lane and keeps its state. Lanes past the new count are checked too.
  for (std::size_t lane = 0; lane < lane_episodes_.size(); ++lane) {
    const std::string& before = lane_episodes_[lane];
    const bool same = lane < episodes.size() && episodes[lane].episode_id == before;
    if (!before.empty() && !same && !still_running(before)) adapters::evict_episode_state(episode_states_, before);
  }
  // A lane added here starts empty, which the loop above skips.
  lane_episodes_.resize(episodes.size());
  for (std::size_t lane = 0; lane < episodes.size(); ++lane) lane_episodes_[lane] = episodes[lane].episode_id;
}

}  // namespace tavrel::model
