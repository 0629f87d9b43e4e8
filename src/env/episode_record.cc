// Conversions between EpisodeRecord and the wire EpisodeMetadata.
#include "env/episode_record.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tavrel::env {

namespace {

// Received episode metadata becomes in-memory records and back, singly or as whole lists. Values
// that do not fit the other side's type are clamped or carried over bit for bit, so there is no
// error path. The duration is recomputed from the timestamps on receipt and left out when sending.
// This constant is the largest lane index a record can hold, kept unsigned so that it compares
// directly with the wire's index.
constexpr std::uint32_t kMaxLaneIndex = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::uint64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns) {
  // This test must come before the unsigned subtraction: from 5'000'000 to 1'000'000 the
  // difference would wrap to 2^64 - 4'000'000 instead of counting as 0.
  if (end_ns <= start_ns) return 0;
  // end > start, so the true difference lies in [1, 2^64 - 1]: computing it
  // modulo 2^64 in unsigned arithmetic is exact and never overflows signed.
  const std::uint64_t diff = static_cast<std::uint64_t>(end_ns) - static_cast<std::uint64_t>(start_ns);
  return diff / 1'000'000;
}

EpisodeRecord episode_record_from_wire(wire::env_pb::EpisodeMetadata metadata) {
  EpisodeRecord record;
  record.episode_id = std::move(metadata.episode_id);
  // The condition tests presence, not value, so a seed of 0 is kept. A wire value of -1 reads as
  // 2^64 - 1 and is sent back as -1.
  if (metadata.seed) record.seed = static_cast<std::uint64_t>(*metadata.seed);
  // The bound is applied before the cast; otherwise 2147483648 would turn into the negative lane
  // -2147483648.
  record.env_index = static_cast<std::int32_t>(std::min(metadata.env_index, kMaxLaneIndex));
  record.step_count = static_cast<std::uint64_t>(metadata.step_count);
  record.cumulative_reward = metadata.cumulative_reward;
  record.terminated = metadata.terminated;
  record.truncated = metadata.truncated;
  record.start_timestamp_ns = metadata.start_timestamp_ns;
  record.end_timestamp_ns = metadata.end_timestamp_ns;
  record.duration_ms = episode_duration_ms(metadata.start_timestamp_ns, metadata.end_timestamp_ns);
  if (metadata.final_info) record.final_info = wire::infos_from_wire(metadata.final_info->entries);
  return record;
}

wire::env_pb::EpisodeMetadata episode_record_to_wire(const EpisodeRecord& record) {
  wire::env_pb::EpisodeMetadata metadata;
  metadata.episode_id = record.episode_id;
  if (record.seed) metadata.seed = static_cast<std::int64_t>(*record.seed);
  // Without the sign test, lane -1 would be sent as 4294967295.
  metadata.env_index = record.env_index < 0 ? 0 : static_cast<std::uint32_t>(record.env_index);
  metadata.step_count = static_cast<std::int64_t>(record.step_count);
  metadata.cumulative_reward = record.cumulative_reward;
  metadata.terminated = record.terminated;
  metadata.truncated = record.truncated;
  metadata.start_timestamp_ns = record.start_timestamp_ns;
  metadata.end_timestamp_ns = record.end_timestamp_ns;
  if (record.final_info) {
    metadata.final_info = wire::spaces_pb::MetaMap{wire::infos_to_wire(*record.final_info)};
  }
  return metadata;
}

std::vector<EpisodeRecord> episode_records_from_wire(
    std::vector<wire::env_pb::EpisodeMetadata> metadata) {
  std::vector<EpisodeRecord> records;
  records.reserve(metadata.size());
  // The reference is non-const so that the move really takes each element's strings and maps; the
  // list itself is this function's own copy.
  for (auto& one : metadata) records.push_back(episode_record_from_wire(std::move(one)));
  return records;
}

std::vector<wire::env_pb::EpisodeMetadata> episode_records_to_wire(
    const std::vector<EpisodeRecord>& records) {
  std::vector<wire::env_pb::EpisodeMetadata> metadata;
  metadata.reserve(records.size());
  for (const auto& one : records) metadata.push_back(episode_record_to_wire(one));
  return metadata;
}

}  // namespace tavrel::env
