// Route state: lanes, labels, seeds, request ids and counters of one route.
#include "runtime/route_state.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include "base/log.h"
#include "runtime/runtime_log_targets.h"
#include "wire/uuid_v7.h"

namespace tavrel::runtime {

// The names become part of the request ids, so changing one changes the ids sent to the peers. The
// return after the switch covers a value outside the enumerators.
std::string_view route_request_kind_name(RouteRequestKind kind) {
  switch (kind) {
    case RouteRequestKind::ResetObservation:
      return "reset_observation";
    case RouteRequestKind::StepObservation:
      return "step_observation";
    case RouteRequestKind::ResetAdapter:
      return "reset_adapter";
    case RouteRequestKind::ReleaseAdapter:
      return "release_adapter";
  }
  return "reset_observation";
}

// For env id E, kind release_adapter and number 2, the single digit gets five zeros:
// E:release_adapter:000002. A number of seven or more digits is written in full, so ids never lose
// digits.
std::string format_route_request_id(std::string_view env_id, RouteRequestKind kind, std::uint64_t number) {
  // "{env_id}:{kind}:{number, at least 6 digits}", put together by hand:
  // one is made per request, and a format call cost ten times as much.
  const std::string_view name = route_request_kind_name(kind);
  // The largest 64-bit value has 20 digits, so the conversion always fits. It writes no
  // terminator, which is why the length is carried along.
  char digits[20];
  const auto converted = std::to_chars(std::begin(digits), std::end(digits), number);
  const auto length = static_cast<std::size_t>(converted.ptr - digits);
  const std::size_t padding = length < 6 ? 6 - length : 0;
  std::string id;
  // The 2 stands for the two colons; with the exact size reserved, the appends do not reallocate.
  id.reserve(env_id.size() + name.size() + 2 + padding + length);
  id.append(env_id).append(1, ':').append(name).append(1, ':').append(padding, '0').append(digits, length);
  return id;
}

// The clock is kept as a pointer and read again whenever a lane restarts, so it must outlive the
// route state.
RouteState::RouteState(const RuntimeSessionSpec& spec, const base::Clock& clock)
    : session_id_(spec.session_id),
      env_id_(spec.env_id),
      env_component_id_(spec.env_component_id),
      model_component_id_(spec.model_component_id),
      clock_(&clock) {
  // A spec with zero environments still gets one lane.
  const std::uint64_t count = std::max<std::uint64_t>(spec.num_envs, 1);
  lanes_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    LaneState lane;
    lane.started_at_ns = unix_now_ns(*clock_);
    // The index is a signed 32-bit field, so positions beyond its maximum are held at that maximum
    // instead of wrapping to negative.
    lane.lane_index = static_cast<std::int32_t>(std::min<std::uint64_t>(i, std::numeric_limits<std::int32_t>::max()));
    lanes_.push_back(std::move(lane));
  }
}

RouteState new_route_state(const RuntimeSessionSpec& spec, const base::Clock& clock) { return RouteState(spec, clock); }

// The counter rises before use, so the first id carries 1. One counter serves every kind, so no
// two requests built through here share a number.
std::string RouteState::next_route_request_id(RouteRequestKind kind) {
  ++request_seq_;
  return format_route_request_id(env_id_, kind, request_seq_);
}

// Matches ids to lanes by position: lanes past the end of ids become empty, and surplus ids are
// ignored. Counters restart for a lane whose id changed, or for every lane with force. With lanes
// on A and B, applying A and C without force restarts only the second lane.
void RouteState::apply_lane_episodes(std::span<const std::string> ids, std::span<const std::string> labels,
                                     bool force) {
  static const std::string kNone;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    LaneState& lane = lanes_[i];
    const std::string& next = i < ids.size() ? ids[i] : kNone;
    // This refers into the lane's own episode_id, so the seed must be erased before the new id is
    // assigned below.
    const std::string& old = lane.episode_id ? *lane.episode_id : kNone;
    bool changed = false;
    if (next.empty()) {
      lane.episode_id.reset();
      lane.label.clear();
    } else if (next != old) {
      // The replaced episode is over for this route: its seed is never
      // looked up again, so the map stays as large as the live episodes.
      if (!old.empty()) seeds_by_episode_.erase(old);
      changed = true;
    }
    if (!next.empty()) {
      lane.episode_id = next;
      // The label is taken anew even when the id stays the same; an id without a matching label
      // gets an empty one.
      lane.label = i < labels.size() ? labels[i] : kNone;
    }
    if (changed || force) {
      lane.steps = 0;
      lane.cumulative_reward = 0.0;
      // Stays true until the first round is recorded for the lane.
      lane.fresh = true;
      lane.started_at_ns = unix_now_ns(*clock_);
    }
  }
}

// Forces a restart of every lane, including one that receives the id it already has.
std::vector<StartedEpisode> RouteState::begin_batch_episodes(std::span<const std::string> ids, bool follow_up) {
  AssignedLabels assigned = episodes_.assign_episode_labels(ids, follow_up);
  apply_lane_episodes(ids, assigned.labels, /*force=*/true);
  // The explicit move matters: returning a member of a local object would copy it.
  return std::move(assigned.started);
}

// Unlike a batch start, lanes that keep their episode also keep their steps, reward and start
// time.
std::vector<StartedEpisode> RouteState::refresh_lane_episodes(std::span<const std::string> ids) {
  AssignedLabels assigned = episodes_.assign_episode_labels(ids, /*follow_up=*/true);
  apply_lane_episodes(ids, assigned.labels, /*force=*/false);
  return std::move(assigned.started);
}

// Every lane counts the step, whether or not it holds an episode. Lanes without a reward of their
// own add zero, and surplus rewards are ignored.
void RouteState::record_round_rewards(std::span<const double> rewards) {
  ++round_count_;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    LaneState& lane = lanes_[i];
    lane.steps += 1;
    lane.fresh = false;
    lane.cumulative_reward += i < rewards.size() ? rewards[i] : 0.0;
  }
}

// Hands out seeds in whole batches only. With five seeds and two lanes, two calls return a pair
// each; the third finds one seed left, warns, discards it and returns an empty batch.
std::vector<std::uint64_t> RouteState::take_seed_batch(std::span<const std::uint64_t> seeds, std::uint64_t lanes) {
  const std::uint64_t total = seeds.size();
  // The comparison keeps the unsigned subtraction from wrapping if the cursor lies beyond the
  // seeds passed in.
  const std::uint64_t remaining = total > seed_cursor_ ? total - seed_cursor_ : 0;
  if (remaining >= lanes) {
    const auto first = seeds.begin() + static_cast<std::ptrdiff_t>(seed_cursor_);
    std::vector<std::uint64_t> batch(first, first + static_cast<std::ptrdiff_t>(lanes));
    seed_cursor_ += lanes;
    return batch;
  }
  if (remaining > 0) {
    TAVREL_WARN(kRouteStateLogTarget,
                "episode_seeds cannot cover this reset batch; the remaining seeds are discarded and further "
                "episodes reset unseeded",
                TAVREL_FIELD("remaining", remaining), TAVREL_FIELD("lanes", lanes));
  }
  // A partial batch would pair seeds with the wrong lanes; every later reset
  // goes unseeded instead.
  seed_cursor_ = total;
  return {};
}

// Pairs ids and seeds by position and stops at the shorter list. An id seen again takes the newer
// seed.
void RouteState::remember_episode_seeds(std::span<const std::string> ids, std::span<const std::uint64_t> seeds) {
  const std::size_t count = std::min(ids.size(), seeds.size());
  for (std::size_t i = 0; i < count; ++i) seeds_by_episode_.insert_or_assign(ids[i], seeds[i]);
}

std::optional<std::uint64_t> RouteState::lookup_episode_seed(const std::string& episode_id) const {
  auto it = seeds_by_episode_.find(episode_id);
  if (it == seeds_by_episode_.end()) return std::nullopt;
  return it->second;
}

// Writes one entry per lane, in lane order, so a lane without an episode still holds its place
// with an empty id. Each call uses up a request number, so a built request should be sent rather
// than rebuilt.
wire::model_pb::PredictRequest RouteState::build_predict_request(std::optional<wire::spaces_pb::SpaceValue> observation,
                                                                 bool after_step) {
  wire::model_pb::PredictRequest request;
  request.episode_info.reserve(lanes_.size());
  for (const LaneState& lane : lanes_) {
    wire::model_pb::EpisodeInfo info;
    info.episode_id = lane.episode_id.value_or(std::string());
    // The wire field is a signed 64-bit varint; the same bits travel, so a
    // seed of 2^63 or more reaches the peer unchanged.
    if (auto seed = lookup_episode_seed(info.episode_id)) info.seed = static_cast<std::int64_t>(*seed);
    request.episode_info.push_back(std::move(info));
  }
  request.context = wire::model_pb::AdapterContext{
      session_id_, env_id_,
      next_route_request_id(after_step ? RouteRequestKind::StepObservation : RouteRequestKind::ResetObservation)};
  request.observation = std::move(observation);
  return request;
}

wire::model_pb::ResetAdapterRequest RouteState::build_reset_adapter_request(std::vector<std::string> episode_ids) {
  wire::model_pb::ResetAdapterRequest request;
  request.context =
      wire::model_pb::AdapterContext{session_id_, env_id_, next_route_request_id(RouteRequestKind::ResetAdapter)};
  request.episode_ids = std::move(episode_ids);
  return request;
}

// The count rises even when no record is found. The record is returned as a copy, so the caller
// holds no pointer into the episode table.
std::optional<EpisodeRecord> RouteState::record_completed_episode(const std::string& episode_id) {
  ++completed_count_;
  const EpisodeRecord* record = episodes_.find(episode_id);
  if (record == nullptr) return std::nullopt;
  return *record;
}

// Only stores the episode; the completed count is raised by record_completed_episode.
void RouteState::push_completed_episode(CompletedEpisode episode) { completed_.push_back(std::move(episode)); }

// The two lists stay parallel, one entry per lane. The single-valued fields describe the first
// lane only.
RouteSnapshot RouteState::route_snapshot() const {
  RouteSnapshot snapshot;
  snapshot.episode_ids.reserve(lanes_.size());
  snapshot.labels.reserve(lanes_.size());
  for (const LaneState& lane : lanes_) {
    snapshot.episode_ids.push_back(lane.episode_id.value_or(std::string()));
    snapshot.labels.push_back(lane.episode_id ? lane.label : std::string());
  }
  if (!lanes_.empty()) {
    const LaneState& first = lanes_.front();
    snapshot.episode_id = snapshot.episode_ids.front();
    snapshot.label = snapshot.labels.front();
    snapshot.steps = first.steps;
    snapshot.lane_index = first.lane_index;
    snapshot.fresh = first.fresh;
  }
  return snapshot;
}

std::vector<std::string> RouteState::lane_episode_ids() const {
  std::vector<std::string> ids;
  ids.reserve(lanes_.size());
  for (const LaneState& lane : lanes_) ids.push_back(lane.episode_id.value_or(std::string()));
  return ids;
}

RouteIdentity RouteState::route_identity() const {
  return RouteIdentity{env_id_, env_component_id_, model_component_id_};
}

HookContext RouteState::hook_context() const {
  return HookContext{session_id_, env_id_, env_component_id_, model_component_id_};
}

// Works on its own copy of the ids. Replacing index 1 with C and index 5 with D in the list A, B
// gives A, C: an index past the end is skipped and never lengthens the list.
std::vector<std::string> overlay_lane_ids(std::vector<std::string> ids,
                                          const std::map<std::size_t, std::string>& replacements) {
  for (const auto& [index, id] : replacements) {
    if (index < ids.size()) ids[index] = id;
  }
  return ids;
}

std::int64_t unix_now_ns(const base::Clock& clock) { return base::unix_nanos_now(clock); }

std::string new_episode_id() { return wire::new_uuid_v7_string(); }

std::vector<std::string> new_episode_ids(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(new_episode_id());
  return ids;
}

std::optional<wire::spaces_pb::SpaceValue> copy_observation(
    const std::optional<wire::spaces_pb::SpaceValue>& observation) {
  return observation;
}

}  // namespace tavrel::runtime
