// RouteState: the bookkeeping the driver keeps for one route while it runs.
//
// One LaneState per lane with the lane's current episode and its running
// counts; the EpisodeTable of labels and ordinals; the seeds sent with
// resets, by episode id; the one per-route counter behind every model
// request id ("{env_id}:{kind}:{number}", the number zero-padded to at least
// six digits); the round and completion counters; the completed episodes
// that become the run's output; and the cursor into the spec's explicit
// seeds. It also builds the model requests that carry the route's identity.
//
// Built once per route from a validated spec and owned by the run; used by
// one task at a time (the driver, then the route shutdown), so no lock.
// Hooks, the telemetry window and requests get copies of its texts. No
// operation fails; the one report is take_seed_batch's warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "runtime/episode_table.h"
#include "runtime/hook_events.h"
#include "runtime/session_spec.h"
#include "wire/model_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

struct LaneState {
  // Absent while the lane has no episode.
  std::optional<std::string> episode_id;
  // The episode's label; meaningful only with an episode.
  std::string label;
  std::int64_t steps = 0;
  double cumulative_reward = 0.0;
  // unix_now_ns when the episode began; the lane's creation time at first.
  std::int64_t started_at_ns = 0;
  // The lane's index, clamped to the largest signed 32-bit value.
  std::int32_t lane_index = 0;
  // From the start of an episode until the lane's first recorded step.
  bool fresh = true;
  friend bool operator==(const LaneState&, const LaneState&) = default;
};

// Whether a completed episode succeeded, from its final infos; numbered as
// the run output reports it.
enum class EpisodeSuccess : std::uint8_t {
  False = 0,
  True = 1,
  Unknown = 2,
};

// One element of the run output.
struct CompletedEpisode {
  std::optional<std::uint64_t> seed;
  std::int64_t ordinal = 0;  // 0 when the route never registered the id
  std::int64_t steps = 0;
  double cumulative_reward = 0.0;
  std::int64_t duration_ms = 0;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
  EpisodeSuccess success = EpisodeSuccess::Unknown;
  friend bool operator==(const CompletedEpisode&, const CompletedEpisode&) = default;
};

// What the observation hooks see of the lanes: lane 0's episode and counts,
// and every lane's id and label (empty texts for a lane without episode).
struct RouteSnapshot {
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::int64_t steps = 0;
  std::int32_t lane_index = 0;
  bool fresh = false;
  friend bool operator==(const RouteSnapshot&, const RouteSnapshot&) = default;
};

struct RouteIdentity {
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  friend bool operator==(const RouteIdentity&, const RouteIdentity&) = default;
};

// The kinds of model request a route numbers from its one counter.
enum class RouteRequestKind : std::uint8_t {
  ResetObservation,  // "reset_observation"
  StepObservation,   // "step_observation"
  ResetAdapter,      // "reset_adapter"
  ReleaseAdapter,    // "release_adapter"
};

std::string_view route_request_kind_name(RouteRequestKind kind);

// "{env_id}:{kind}:{number}", the number zero-padded to at least six digits.
std::string format_route_request_id(std::string_view env_id, RouteRequestKind kind, std::uint64_t number);

class RouteState {
 public:
  // new_route_state: the spec's four texts, max(num_envs, 1) lanes without
  // episode (each stamped with its own clock reading), everything else
  // empty or 0. `clock` must outlive the state.
  explicit RouteState(const RuntimeSessionSpec& spec, const base::Clock& clock = base::system_clock());

  const std::string& session_id() const { return session_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& env_component_id() const { return env_component_id_; }
  const std::string& model_component_id() const { return model_component_id_; }
  const std::vector<LaneState>& lanes() const { return lanes_; }
  const EpisodeTable& episodes() const { return episodes_; }
  const std::vector<CompletedEpisode>& completed() const { return completed_; }
  std::uint64_t request_seq() const { return request_seq_; }
  std::int64_t round_count() const { return round_count_; }
  std::int64_t completed_count() const { return completed_count_; }
  std::uint64_t seed_cursor() const { return seed_cursor_; }
  // The clock the state stamps episode starts with; the driver measures and
  // stamps the route's other times on it too.
  const base::Clock& clock() const { return *clock_; }

  // The next request id of the route; every kind counts on one counter.
  std::string next_route_request_id(RouteRequestKind kind);

  // Lane i takes ids[i] with labels[i] (a missing entry counts as empty;
  // entries past the lanes are ignored). An empty id leaves the lane without
  // episode; a different id replacing another forgets the old one's seed.
  // The counts restart when the lane's episode changed, or always with
  // `force`.
  void apply_lane_episodes(std::span<const std::string> ids, std::span<const std::string> labels, bool force);

  // After a reset of all lanes: registers the ids (follow_up false for the
  // route's first reset, true later) and restarts every lane's counts.
  std::vector<StartedEpisode> begin_batch_episodes(std::span<const std::string> ids, bool follow_up);

  // After lanes were reset or rolled over in place: registers the ids as
  // follow-ups; lanes whose id did not change keep their counts.
  std::vector<StartedEpisode> refresh_lane_episodes(std::span<const std::string> ids);

  // One step round: every lane counts a step and adds its reward (0.0 for a
  // lane past the end of `rewards`).
  void record_round_rewards(std::span<const double> rewards);

  // The next `lanes` of the spec's explicit `seeds`. When fewer remain, no
  // seeds, and this and every later batch goes unseeded; if some were left
  // they are discarded with a WARN (target tavrel_runtime::state::route,
  // fields `remaining` and `lanes`).
  std::vector<std::uint64_t> take_seed_batch(std::span<const std::uint64_t> seeds, std::uint64_t lanes);

  // Pairs ids[i] with seeds[i] while both exist; a later seed replaces an
  // earlier one under the same id.
  void remember_episode_seeds(std::span<const std::string> ids, std::span<const std::uint64_t> seeds);

  std::optional<std::uint64_t> lookup_episode_seed(const std::string& episode_id) const;

  // The predict request for `observation`: one episode entry per lane in
  // lane order (id or empty text, remembered seed), and the route's context
  // with the next request id of kind step_observation after a step,
  // reset_observation otherwise.
  wire::model_pb::PredictRequest build_predict_request(std::optional<wire::spaces_pb::SpaceValue> observation,
                                                       bool after_step);

  // The request that evicts the adapter state of `episode_ids`, with the
  // next request id of kind reset_adapter.
  wire::model_pb::ResetAdapterRequest build_reset_adapter_request(std::vector<std::string> episode_ids);

  // Counts one completed episode (an unknown id too) and returns a copy of
  // its record, or nullopt.
  std::optional<EpisodeRecord> record_completed_episode(const std::string& episode_id);

  void push_completed_episode(CompletedEpisode episode);

  // The completed list, moved out (the run's output).
  std::vector<CompletedEpisode> take_completed() { return std::move(completed_); }

  RouteSnapshot route_snapshot() const;

  // The snapshot's `steps` alone (the first lane's count; 0 without lanes),
  // without copying the lanes' texts.
  std::int64_t first_lane_steps() const { return lanes_.empty() ? 0 : lanes_.front().steps; }

  // One text per lane: its episode id, empty for a lane without episode.
  std::vector<std::string> lane_episode_ids() const;

  RouteIdentity route_identity() const;

  // The four texts that lead every hook record.
  HookContext hook_context() const;

 private:
  std::string session_id_;
  std::string env_id_;
  std::string env_component_id_;
  std::string model_component_id_;
  const base::Clock* clock_;
  std::vector<LaneState> lanes_;
  std::vector<CompletedEpisode> completed_;
  std::unordered_map<std::string, std::uint64_t> seeds_by_episode_;
  std::uint64_t request_seq_ = 0;
  std::int64_t round_count_ = 0;
  std::int64_t completed_count_ = 0;
  EpisodeTable episodes_;
  std::uint64_t seed_cursor_ = 0;
};

// RouteState(spec, clock), for callers that build the state as a value.
RouteState new_route_state(const RuntimeSessionSpec& spec, const base::Clock& clock = base::system_clock());

// `ids` with ids[index] replaced by each entry of `replacements`; entries
// whose index is past the end are ignored.
std::vector<std::string> overlay_lane_ids(std::vector<std::string> ids,
                                          const std::map<std::size_t, std::string>& replacements);

// The wall clock as signed nanoseconds since the Unix epoch: 0 for a clock
// before 1970, the largest signed 64-bit value for one too far ahead.
std::int64_t unix_now_ns(const base::Clock& clock = base::system_clock());

// A fresh episode id: a UUIDv7 text.
std::string new_episode_id();

// `count` fresh episode ids.
std::vector<std::string> new_episode_ids(std::size_t count);

// An owned copy of a reply's observation. The leaves are immutable shared
// bytes, so the copy shares them with the reply rather than duplicating a
// possibly large buffer; never fails.
std::optional<wire::spaces_pb::SpaceValue> copy_observation(
    const std::optional<wire::spaces_pb::SpaceValue>& observation);

}  // namespace tavrel::runtime
