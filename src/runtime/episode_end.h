// What the driver reads from a finished episode and when it ends one
// itself: the success flag from the final infos, and the runtime's own
// truncations by the step and wall-clock caps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/route_state.h"
#include "runtime/session_spec.h"
#include "wire/env_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

// "is_success", then "success": a bool is itself, a number or an integer is
// true when non-zero (NaN counts as true); a key of another kind is passed
// over. No final infos, or neither key usable: Unknown.
EpisodeSuccess episode_success(const std::optional<wire::spaces_pb::MetaMap>& final_info);

// The caps one episode runs under; absent caps are not in force.
struct EpisodeCaps {
  std::optional<std::int64_t> steps;
  std::optional<double> seconds;
};

// The spec's caps: the step cap of episode_step_cap, and max_episode_seconds.
EpisodeCaps episode_caps(const RuntimeSessionSpec& spec);

// The runtime's truncation of `lane` at `now_ns` (wall clock), or nothing:
// a lane without episode, with a negative index or one the step reply
// already completed (`completed_lanes`, env indices) is left alone; else it
// is truncated once its step count reaches the step cap or its episode has
// run for at least the seconds cap. The record has no seed and no final
// infos and ends at `now_ns`.
std::optional<wire::env_pb::EpisodeMetadata> lane_truncation(const LaneState& lane, const EpisodeCaps& caps,
                                                             std::span<const std::uint32_t> completed_lanes,
                                                             std::int64_t now_ns);

// lane_truncation over every lane in lane order, at one reading of the route
// state's wall clock; empty at once when no cap is in force.
std::vector<wire::env_pb::EpisodeMetadata> collect_runtime_truncations(
    const RuntimeSessionSpec& spec, const RouteState& route,
    std::span<const wire::env_pb::EpisodeMetadata> completed_episodes);

// end - start in whole milliseconds, 0 when the end lies before the start;
// exact for any two readings (the difference is taken in 128 bits).
std::int64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns);

// An environment lane number as the run output shows it: from 2147483647 up,
// 2147483647.
std::int32_t clamp_env_index(std::uint32_t env_index);

}  // namespace tavrel::runtime
