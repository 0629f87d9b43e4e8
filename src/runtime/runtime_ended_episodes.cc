// The record of the episodes the driver ended itself.
#include "runtime/runtime_ended_episodes.h"

namespace tavrel::runtime {

void RuntimeEndedEpisodes::remember(const std::string& episode_id) {
  if (episode_id.empty() || !ids_.insert(episode_id).second) return;
  order_.push_back(episode_id);
  // Ids already taken linger in order_ until they reach its front; the cap
  // counts both, so the queue stays bounded too.
  while (order_.size() > kCap) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool RuntimeEndedEpisodes::take_report(const std::string& episode_id) {
  if (episode_id.empty()) return false;
  return ids_.erase(episode_id) > 0;
}

}  // namespace tavrel::runtime
