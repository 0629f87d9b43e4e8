// EpisodeRecord: the in-memory record of a completed or final episode, and
// its conversion to and from the wire EpisodeMetadata.
//
// Backends report episodes as records (VectorStep::completed_episodes, the
// result of close); the service sends them as EpisodeMetadata, and the remote
// environment turns received metadata back into records. The conversions
// never fail: the lane index and the duration are bounded instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/env_pb.h"
#include "wire/info_map.h"

namespace tavrel::env {

struct EpisodeRecord {
  std::string episode_id;
  std::optional<std::uint64_t> seed;  // the seed of the episode's reset, when there was one
  std::int32_t env_index = 0;         // the lane the episode ran on
  std::uint64_t step_count = 0;
  double cumulative_reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::int64_t start_timestamp_ns = 0;  // nanoseconds since the Unix epoch
  std::int64_t end_timestamp_ns = 0;
  // Whole milliseconds from start to end, never negative. Not sent on the
  // wire: a receiver derives it from the two timestamps.
  std::uint64_t duration_ms = 0;
  std::optional<wire::InfoMap> final_info;

  // Field by field; a NaN reward or info number never compares equal.
  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

// Whole milliseconds from `start_ns` to `end_ns`: 0 when end is not after
// start, otherwise the difference divided by 10^6 with the remainder dropped.
// Exact for every pair of timestamps, also when the difference does not fit
// a signed 64-bit integer. Never fails.
std::uint64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns);

// The record of a received episode. Texts and maps are moved out of
// `metadata`; a wire env_index above 2147483647 becomes 2147483647;
// duration_ms is derived by episode_duration_ms; an absent final_info stays
// absent and an empty one stays an empty map. The seed and step count keep
// their 64 bits as sent (the wire carries them as signed words). Never fails.
EpisodeRecord episode_record_from_wire(wire::env_pb::EpisodeMetadata metadata);

// The wire form of `record`, which is left unchanged: a negative env_index
// is sent as 0, duration_ms is not sent, final_info is converted when
// present. Never fails.
wire::env_pb::EpisodeMetadata episode_record_to_wire(const EpisodeRecord& record);

// Element by element, in order.
std::vector<EpisodeRecord> episode_records_from_wire(
    std::vector<wire::env_pb::EpisodeMetadata> metadata);
std::vector<wire::env_pb::EpisodeMetadata> episode_records_to_wire(
    const std::vector<EpisodeRecord>& records);

}  // namespace tavrel::env
