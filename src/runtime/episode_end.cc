// Episode success and the runtime's truncations.
#include "runtime/episode_end.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "runtime/episode_limits.h"

namespace tavrel::runtime {

namespace {

// The flag one key gives, or nullopt when the key is missing or of a kind
// that says nothing.
std::optional<bool> success_flag(const wire::spaces_pb::MetaMap& info, const char* key) {
  const auto it = info.entries.find(key);
  if (it == info.entries.end()) return std::nullopt;
  const auto& kind = it->second.kind;
  // The kinds are tried in turn, and get_if gives null for a kind that isn't held, so text or
  // another kind falls through to nullopt.
  if (const bool* b = std::get_if<bool>(&kind)) return *b;
  // NaN != 0 is true, as wanted.
  if (const double* d = std::get_if<double>(&kind)) return *d != 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&kind)) return *i != 0;
  return std::nullopt;
}

}  // namespace

EpisodeSuccess episode_success(const std::optional<wire::spaces_pb::MetaMap>& final_info) {
  if (!final_info) return EpisodeSuccess::Unknown;
  for (const char* key : {"is_success", "success"}) {
    // The condition tests whether a flag was found, not its value: an is_success of false ends the
    // search as False, and a true success key is then not looked at.
    if (auto flag = success_flag(*final_info, key)) return *flag ? EpisodeSuccess::True : EpisodeSuccess::False;
  }
  return EpisodeSuccess::Unknown;
}

EpisodeCaps episode_caps(const RuntimeSessionSpec& spec) {
  return EpisodeCaps{.steps = episode_step_cap(spec), .seconds = spec.max_episode_seconds};
}

std::optional<wire::env_pb::EpisodeMetadata> lane_truncation(const LaneState& lane, const EpisodeCaps& caps,
                                                             std::span<const std::uint32_t> completed_lanes,
                                                             std::int64_t now_ns) {
  // The negative index must be ruled out before the cast below, which would turn -1 into
  // 4294967295.
  if (!lane.episode_id || lane.lane_index < 0) return std::nullopt;
  const auto index = static_cast<std::uint32_t>(lane.lane_index);
  // Without this check a lane that finished in the same step would get a second record, as the
  // driver appends truncations to the completed list.
  if (std::find(completed_lanes.begin(), completed_lanes.end(), index) != completed_lanes.end()) return std::nullopt;
  // Reaching the cap is enough: with a cap of 3, a lane at 3 steps is truncated. The clock is
  // compared only if the step cap didn't already decide.
  bool truncated = caps.steps && lane.steps >= *caps.steps;
  if (!truncated && caps.seconds) {
    // Both readings are non-negative, so the difference cannot overflow.
    const std::int64_t ran_ns = std::max<std::int64_t>(now_ns - lane.started_at_ns, 0);
    // 500'000'000 ns becomes 0.5 s, which meets a cap of 0.5; one nanosecond less doesn't.
    truncated = static_cast<double>(ran_ns) / 1e9 >= *caps.seconds;
  }
  if (!truncated) return std::nullopt;
  wire::env_pb::EpisodeMetadata record;
  record.episode_id = *lane.episode_id;
  record.env_index = index;
  record.step_count = lane.steps;
  record.cumulative_reward = lane.cumulative_reward;
  record.terminated = false;
  record.truncated = true;
  record.start_timestamp_ns = lane.started_at_ns;
  record.end_timestamp_ns = now_ns;
  return record;
}

std::vector<wire::env_pb::EpisodeMetadata> collect_runtime_truncations(
    const RuntimeSessionSpec& spec, const RouteState& route,
    std::span<const wire::env_pb::EpisodeMetadata> completed_episodes) {
  std::vector<wire::env_pb::EpisodeMetadata> truncations;
  const EpisodeCaps caps = episode_caps(spec);
  // Leaves before the clock is read or the lanes are walked.
  if (!caps.steps && !caps.seconds) return truncations;
  // Read once, so the truncations of one call share the same end time.
  const std::int64_t now_ns = unix_now_ns(route.clock());
  std::vector<std::uint32_t> completed_lanes;
  completed_lanes.reserve(completed_episodes.size());
  for (const auto& episode : completed_episodes) completed_lanes.push_back(episode.env_index);
  for (const LaneState& lane : route.lanes()) {
    if (auto record = lane_truncation(lane, caps, completed_lanes, now_ns)) truncations.push_back(std::move(*record));
  }
  return truncations;
}

std::int64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns) {
  const __int128 diff = static_cast<__int128>(end_ns) - start_ns;
  if (diff <= 0) return 0;
  // Division drops the part of a millisecond: 250'999'999 ns gives 250. Even the widest
  // difference, just under 2^64 ns, is about 1.8e13 ms and fits the result.
  return static_cast<std::int64_t>(diff / 1'000'000);
}

std::int32_t clamp_env_index(std::uint32_t env_index) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The minimum is taken before the cast, since 4'000'000'000 would otherwise come out negative.
  return static_cast<std::int32_t>(std::min(env_index, kMax));
}

}  // namespace tavrel::runtime
