// EpisodeTracker: the environment service's own account of the episodes on
// each lane of the served environment, kept independently of the backend.
//
// Per lane it knows the episode in progress (seed, client-given id, step
// count, summed reward, start time), whether the lane owes an autoreset
// observation (NEXT_STEP mode), and it buffers the episodes that a new reset
// cut short until a step, a close or the end of the session hands them out.
// Finished episodes come out as wire `EpisodeMetadata` records.
//
// Ownership and threads: one tracker per environment service, created empty
// with it. It is not synchronised itself: it lives behind the service's
// tracker lock (an asynchronous mutex), and every operation here runs with
// that lock held by the caller. No operation waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "env/env_log_targets.h"
#include "wire/env_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::env {

// How a lane stands in the account.
enum class LaneState {
  Active,            // an episode is in progress
  PendingAutoreset,  // its episode ended under NEXT_STEP; the next step is the fresh observation
  NoEpisode,
};

// The episode in progress on one lane.
struct ActiveEpisode {
  std::optional<std::int64_t> seed;  // the reset's seed for the lane, if it gave one
  std::string episode_id;            // as the client sent it; empty when it sent none
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  std::int64_t start_timestamp_ns = 0;  // wall clock, ns since the Unix epoch
  std::uint32_t env_index = 0;
  friend bool operator==(const ActiveEpisode&, const ActiveEpisode&) = default;
};

class EpisodeTracker {
 public:
  // Interrupted episodes kept before the oldest are dropped: a client that
  // loops Reset without Step must not grow the service's memory.
  static constexpr std::size_t kInterruptedCap = 100;

  // An empty tracker reading time from `clock`, which must outlive it.
  explicit EpisodeTracker(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // Starts an episode on `lane` (step count 0, reward 0, start stamped now)
  // and clears a pending autoreset of the lane. An episode still active
  // there is interrupted: it is logged at DEBUG and buffered as truncated,
  // not terminated, without final info; a full buffer drops its oldest
  // entry first and counts it in `dropped()` (saturating).
  void record_reset(std::uint32_t lane, std::optional<std::int64_t> seed, std::string episode_id);

  // Counts one step with `reward` on the lane's active episode (the step
  // count saturates rather than wraps). A lane without an active episode is
  // only reported by a WARN event; nothing changes.
  void record_step(std::uint32_t lane, double reward);

  // Active when the lane has an episode (tested first), else
  // PendingAutoreset when it is marked, else NoEpisode.
  LaneState lane_state(std::uint32_t lane) const;

  // Ends the lane's active episode with the flags and final info given and
  // returns its record, end stamped now; nullopt (and `final_info` dropped)
  // when the lane has none. The pending-autoreset mark is not touched.
  std::optional<wire::env_pb::EpisodeMetadata> complete_episode(
      std::uint32_t lane, bool terminated, bool truncated,
      std::optional<wire::spaces_pb::MetaMap> final_info);

  // Buffers an ended episode for the next hand-out, behind those already
  // buffered and under the same cap: an episode that ended on a step whose
  // reply was a timeout (no reply carried it) reaches the client with the
  // next step, close or session end, like an interrupted one.
  void hold_for_delivery(wire::env_pb::EpisodeMetadata record);

  // Marks the lane as owing its autoreset observation on its next step.
  void mark_autoreset_pending(std::uint32_t lane);

  // Hands out the interrupted episodes, oldest first, and empties the
  // buffer. If any were dropped since the last hand-out, one WARN event
  // reports how many (and the cap); the count restarts at 0 whether or not
  // the event was enabled.
  std::vector<wire::env_pb::EpisodeMetadata> take_interrupted();

  // Empties the tracker: the interrupted episodes (as take_interrupted,
  // warning included), then every active episode in lane order, each ended
  // now as truncated without final info. Logs at INFO the number of active
  // episodes and `reason` ("client close", "session ended"), also when
  // there are none.
  std::vector<wire::env_pb::EpisodeMetadata> complete_all_episodes(std::string_view reason);

  // Read-only views, for checks and tests.
  const ActiveEpisode* active_episode(std::uint32_t lane) const;
  bool is_pending_autoreset(std::uint32_t lane) const { return pending_autoreset_.contains(lane); }
  std::size_t active_count() const { return active_.size(); }
  std::size_t interrupted_count() const { return interrupted_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  // True when nothing is held: no episode, no mark, no buffered entry.
  bool is_empty() const;

 private:
  // The record of `episode` ended now with the given outcome.
  wire::env_pb::EpisodeMetadata finish(const ActiveEpisode& episode, bool terminated, bool truncated,
                                       std::optional<wire::spaces_pb::MetaMap> final_info) const;

  const base::Clock* clock_;
  std::deque<wire::env_pb::EpisodeMetadata> interrupted_;  // oldest first, at most kInterruptedCap
  std::unordered_map<std::uint32_t, ActiveEpisode> active_;
  std::unordered_set<std::uint32_t> pending_autoreset_;
  std::uint64_t dropped_ = 0;  // since the last hand-out, saturating
};

}  // namespace tavrel::env
