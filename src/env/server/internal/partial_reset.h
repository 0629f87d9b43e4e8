// The checks a partial reset (a ResetRequest naming `env_indices`) must pass
// before any backend call: one seed and one episode id per named lane (or
// none), every lane in range and named once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavrel::env {

// Why a partial reset was refused. The message texts go to the client
// unchanged inside an InvalidAction error reply.
struct PartialResetError {
  enum class Kind {
    SeedsLength,       // "partial reset: seeds length {count} does not match env_indices length {indices} (provide one seed per reset lane, or none)"
    EpisodeIdsLength,  // "partial reset: episode_ids length {count} does not match env_indices length {indices} (provide one episode id per reset lane, or none)"
    IndexOutOfRange,   // "partial reset: env_index {index} out of range for num_envs {lane_count}"
    DuplicateIndex,    // "partial reset: duplicate env_index {index}"
  };
  Kind kind;
  std::size_t count = 0;        // SeedsLength, EpisodeIdsLength: the list's length
  std::size_t indices = 0;      // SeedsLength, EpisodeIdsLength: the length of env_indices
  std::uint32_t index = 0;      // IndexOutOfRange, DuplicateIndex
  std::uint32_t lane_count = 0;  // IndexOutOfRange

  std::string message() const;
  friend bool operator==(const PartialResetError&, const PartialResetError&) = default;
};

// Accepts a full reset (empty `env_indices`) without looking further.
// Otherwise the first failing rule, in this order: the seed count is 0 or
// the number of indices; the episode id count likewise; then index by index
// in request order, the index is below `lane_count` (tested first) and has
// not been named before. Changes nothing.
std::expected<void, PartialResetError> check_partial_reset(std::span<const std::uint32_t> env_indices,
                                                           std::size_t seed_count,
                                                           std::size_t episode_id_count,
                                                           std::uint32_t lane_count);

}  // namespace tavrel::env
