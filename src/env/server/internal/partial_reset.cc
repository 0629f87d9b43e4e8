// Partial-reset checks and their texts.
#include "env/server/internal/partial_reset.h"

#include <unordered_set>

#include <fmt/format.h>

namespace tavrel::env {

std::string PartialResetError::message() const {
  switch (kind) {
    case Kind::SeedsLength:
      return fmt::format(
          "partial reset: seeds length {} does not match env_indices length {} (provide one seed per reset "
          "lane, or none)",
          count, indices);
    case Kind::EpisodeIdsLength:
      return fmt::format(
          "partial reset: episode_ids length {} does not match env_indices length {} (provide one episode id "
          "per reset lane, or none)",
          count, indices);
    case Kind::IndexOutOfRange:
      return fmt::format("partial reset: env_index {} out of range for num_envs {}", index, lane_count);
    case Kind::DuplicateIndex:
      return fmt::format("partial reset: duplicate env_index {}", index);
  }
  return {};
}

std::expected<void, PartialResetError> check_partial_reset(std::span<const std::uint32_t> env_indices,
                                                           std::size_t seed_count,
                                                           std::size_t episode_id_count,
                                                           std::uint32_t lane_count) {
  using Kind = PartialResetError::Kind;
  const std::size_t n = env_indices.size();
  // A full reset returns before the counts are compared, so seed or episode id counts that match
  // nothing are accepted here.
  if (n == 0) return {};
  // A count of 0 means the list was not given. For three indices, 0 and 3 pass and 2 is refused.
  if (seed_count != 0 && seed_count != n) {
    return std::unexpected(PartialResetError{.kind = Kind::SeedsLength, .count = seed_count, .indices = n});
  }
  if (episode_id_count != 0 && episode_id_count != n) {
    return std::unexpected(
        PartialResetError{.kind = Kind::EpisodeIdsLength, .count = episode_id_count, .indices = n});
  }
  // Holds the indices accepted so far; reserving n up front avoids rehashing while the loop fills
  // it.
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(n);
  for (std::uint32_t index : env_indices) {
    // Valid lanes run from 0 to lane_count - 1, so index 4 of 4 lanes is refused. Testing this
    // before the set means {5, 5} with 4 lanes reports the range and not the duplicate.
    if (index >= lane_count) {
      return std::unexpected(
          PartialResetError{.kind = Kind::IndexOutOfRange, .index = index, .lane_count = lane_count});
    }
    // The insert both records the index and tells whether it was new: for {1, 1} the second insert
    // returns false and index 1 is reported.
    if (!seen.insert(index).second) {
      return std::unexpected(PartialResetError{.kind = Kind::DuplicateIndex, .index = index});
    }
  }
  return {};
}

}  // namespace tavrel::env
