// RouteEntry and HeldStats: one resolved environment's route in the engine,
// and the two counters of its held adapter state that every reply reports.
//
// Concurrency: a RouteEntry is shared by the routes map and every call in
// flight on the route; its episode states are guarded by the entry's own
// mutex, reached only through a Lock. The HeldStats live beside the entry
// (the routes map holds the same object) so that the totals are read with
// atomic loads, without waiting for an entry that a long predict holds;
// they are written only when a Lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "adapters/episode_state.h"
#include "model/engine/served_route.h"
#include "wire/model_pb.h"

namespace tavrel::model {

struct HeldStats {
  std::atomic<std::uint64_t> held_episodes{0};
  std::atomic<std::uint64_t> held_state_bytes{0};
};

class RouteEntry {
 public:
  // Exclusive access to the route's per-episode adapter state. Releasing it
  // refreshes the HeldStats from the map before the entry is unlocked, so
  // whoever changed the state has also published it.
  class Lock {
   public:
    explicit Lock(RouteEntry& entry) : entry_(entry), lock_(entry.mutex_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { entry_.refresh_stats(); }

    adapters::EpisodeStateMap& episode_states() { return entry_.episode_states_; }

    // The predict about to run names these episodes, one per lane in lane
    // order: an episode that a lane ran before and no longer runs has ended,
    // so its adapter state goes now. A client that never says an episode
    // ended (reset_adapter) then still holds at most one episode per lane
    // and the one it is starting, not one per episode ever played.
    void begin_lane_episodes(std::span<const wire::model_pb::EpisodeInfo> episodes) {
      entry_.begin_lane_episodes(episodes);
    }

   private:
    RouteEntry& entry_;
    std::unique_lock<std::mutex> lock_;
  };

  // An entry with no adapter state; `stats` is reset to match.
  RouteEntry(std::shared_ptr<const ServedRoute> served_route, std::shared_ptr<HeldStats> stats);

  RouteEntry(const RouteEntry&) = delete;
  RouteEntry& operator=(const RouteEntry&) = delete;

  // Never changes once the entry exists.
  const std::shared_ptr<const ServedRoute>& served_route() const { return served_route_; }
  const std::shared_ptr<HeldStats>& stats() const { return stats_; }

  // Blocks until no one else holds the entry.
  Lock lock() { return Lock(*this); }

 private:
  void refresh_stats();  // under mutex_
  void begin_lane_episodes(std::span<const wire::model_pb::EpisodeInfo> episodes);  // under mutex_

  const std::shared_ptr<const ServedRoute> served_route_;
  const std::shared_ptr<HeldStats> stats_;
  std::mutex mutex_;                         // guards episode_states_
  adapters::EpisodeStateMap episode_states_;
  // The episode each lane ran at the latest predict; guarded by mutex_.
  std::vector<std::string> lane_episodes_;
};

}  // namespace tavrel::model
