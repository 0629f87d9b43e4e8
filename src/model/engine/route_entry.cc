#include "model/engine/route_entry.h"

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

}  // namespace tavrel::model
