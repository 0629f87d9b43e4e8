// The episode account: resets, steps, completions and the interrupted buffer.
#include "env/server/internal/episode_tracker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace tavrel::env {

using wire::env_pb::EpisodeMetadata;
using wire::spaces_pb::MetaMap;

// Takes each lane's episode from reset through its steps to its end and turns every ended episode
// into a record. An episode ends by completion, by another reset of its lane or when all are
// completed together; in each case finish() stamps the end and builds the record. Records that no
// reply carried wait in interrupted_, a capped queue, until take_interrupted() empties it. A
// pending mark lasts until the lane's next reset or the completion of all episodes.
void EpisodeTracker::record_reset(std::uint32_t lane, std::optional<std::int64_t> seed,
                                  std::string episode_id) {
  const std::int64_t start = base::unix_nanos_now(*clock_);
  pending_autoreset_.erase(lane);
  ActiveEpisode fresh{.seed = seed,
                      .episode_id = std::move(episode_id),
                      .step_count = 0,
                      .cumulative_reward = 0.0,
                      .start_timestamp_ns = start,
                      .env_index = lane};
  auto it = active_.find(lane);
  if (it == active_.end()) {
    active_.emplace(lane, std::move(fresh));
    return;
  }

  ActiveEpisode replaced = std::exchange(it->second, std::move(fresh));
  TAVREL_DEBUG(kEpisodeLogTarget,
               fmt::format("Episode {} for env {} interrupted by a new episode; completing as truncated",
                           replaced.episode_id, lane));
  hold_for_delivery(finish(replaced, /*terminated=*/false, /*truncated=*/true, std::nullopt));
}

void EpisodeTracker::hold_for_delivery(EpisodeMetadata record) {
  // Making room before the push keeps the size at the cap: with 100 records held, the oldest
  // leaves, dropped_ grows by one and the new record brings the size back to 100.
  if (interrupted_.size() >= kInterruptedCap) {
    interrupted_.pop_front();
    // Stops at the maximum, since wrapping to 0 would read as no loss at all in
    // take_interrupted().
    if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
  }
  interrupted_.push_back(std::move(record));
}

void EpisodeTracker::record_step(std::uint32_t lane, double reward) {
  auto it = active_.find(lane);
  if (it == active_.end()) {
    TAVREL_WARN(kEpisodeLogTarget,
                fmt::format("Attempted to record step for env {} with no active episode", lane));
    return;
  }
  ActiveEpisode& episode = it->second;
  // Overflow of a signed count would be undefined behaviour, so it stays at its maximum; the
  // reward is still added.
  if (episode.step_count != std::numeric_limits<std::int64_t>::max()) ++episode.step_count;
  episode.cumulative_reward += reward;
}

LaneState EpisodeTracker::lane_state(std::uint32_t lane) const {
  if (active_.contains(lane)) return LaneState::Active;
  if (pending_autoreset_.contains(lane)) return LaneState::PendingAutoreset;
  return LaneState::NoEpisode;
}

std::optional<EpisodeMetadata> EpisodeTracker::complete_episode(std::uint32_t lane, bool terminated,
                                                                bool truncated,
                                                                std::optional<MetaMap> final_info) {
  auto it = active_.find(lane);
  if (it == active_.end()) return std::nullopt;
  // The record is built before the erase, which destroys the episode that `it` refers to.
  EpisodeMetadata record = finish(it->second, terminated, truncated, std::move(final_info));
  active_.erase(it);
  return record;
}

void EpisodeTracker::mark_autoreset_pending(std::uint32_t lane) { pending_autoreset_.insert(lane); }

std::vector<EpisodeMetadata> EpisodeTracker::take_interrupted() {
  if (dropped_ > 0) {
    TAVREL_WARN(kEpisodeLogTarget,
                "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped before "
                "they could be delivered (a client looping Reset without Step grows this buffer); their "
                "accounting is lost",
                TAVREL_FIELD("dropped", dropped_), TAVREL_FIELD("cap", kInterruptedCap));
    // Cleared only after the warning, which reports this count.
    dropped_ = 0;
  }
  std::vector<EpisodeMetadata> out(std::make_move_iterator(interrupted_.begin()),
                                   std::make_move_iterator(interrupted_.end()));
  // The moves leave emptied records in the queue; without the clear they would be handed out again
  // next time.
  interrupted_.clear();
  return out;
}

std::vector<EpisodeMetadata> EpisodeTracker::complete_all_episodes(std::string_view reason) {
  TAVREL_INFO(kEpisodeLogTarget, fmt::format("Completing all {} active episodes: {}", active_.size(), reason));
  // Buffered episodes were over before this call, so they precede the active ones. They are not
  // part of the number logged above.
  std::vector<EpisodeMetadata> out = take_interrupted();

  std::vector<std::uint32_t> lanes;
  lanes.reserve(active_.size());
  for (const auto& entry : active_) lanes.push_back(entry.first);
  // The map has no fixed order, so lanes met as 2, 0, 1 are sorted to 0, 1, 2 to make the output
  // repeatable.
  std::sort(lanes.begin(), lanes.end());
  out.reserve(out.size() + lanes.size());
  for (std::uint32_t lane : lanes) {
    out.push_back(finish(active_.at(lane), /*terminated=*/false, /*truncated=*/true, std::nullopt));
  }
  active_.clear();
  pending_autoreset_.clear();
  return out;
}

// The pointer leads into the map and holds until the lane's episode is completed. A reset of the
// lane overwrites the entry in place, so the same pointer then shows the new episode.
const ActiveEpisode* EpisodeTracker::active_episode(std::uint32_t lane) const {
  auto it = active_.find(lane);
  return it == active_.end() ? nullptr : &it->second;
}

bool EpisodeTracker::is_empty() const {
  // A loss that has not been reported yet also counts as something held.
  return interrupted_.empty() && active_.empty() && pending_autoreset_.empty() && dropped_ == 0;
}

EpisodeMetadata EpisodeTracker::finish(const ActiveEpisode& episode, bool terminated, bool truncated,
                                       std::optional<MetaMap> final_info) const {
  EpisodeMetadata record;
  record.episode_id = episode.episode_id;
  record.seed = episode.seed;
  record.env_index = episode.env_index;
  record.step_count = episode.step_count;
  record.cumulative_reward = episode.cumulative_reward;
  record.terminated = terminated;
  record.truncated = truncated;
  record.start_timestamp_ns = episode.start_timestamp_ns;
  record.end_timestamp_ns = base::unix_nanos_now(*clock_);
  record.final_info = std::move(final_info);
  return record;
}

}  // namespace tavrel::env
