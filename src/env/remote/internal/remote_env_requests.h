// The requests RemoteEnv sends for reset and step: the lane list of a
// partial reset, the episode ids a reset mints, and the request messages.
// Pure functions; the coroutines in remote_env_reset.cc and
// remote_env_step.cc put them in order around the exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/env_pb.h"
#include "wire/info_map.h"
#include "wire/service_error.h"

namespace tavrel::env {

inline constexpr std::string_view kNegativeResetLane =
    "partial reset: env_index {} must be a non-negative lane offset";

// A caller's time-out for the wire: negative values become 0 (no deadline).
std::uint64_t wire_timeout_ms(std::int64_t timeout_ms);

// The lanes of `env_indices` as unsigned lane offsets, in order, repetitions
// kept. The first negative entry fails with Environment InvalidAction, not
// recoverable, "partial reset: env_index {entry} must be a non-negative
// lane offset".
std::expected<std::vector<std::uint32_t>, wire::ServiceError> partial_reset_lanes(
    std::span<const std::int32_t> env_indices);

// Mints the ids of one reset and writes them into `episode_ids` (num_envs
// entries). A full reset (`lanes` empty) mints one id per entry and
// replaces the whole list; a partial one mints one per entry of `lanes`, in
// order, and stores id k at lane k when that lane is inside the list (a
// lane named twice keeps the later id; a lane past the end stores nothing).
// Returns the minted ids in minting order, the list the request carries.
std::vector<std::string> mint_reset_episode_ids(std::vector<std::string>& episode_ids,
                                                std::span<const std::uint32_t> lanes);

// The ResetRequest: seeds unchanged (their 64 bits as the wire's signed
// words), options converted when given (an empty map stays present),
// timeout_ms through wire_timeout_ms, the lanes and the minted ids.
wire::env_pb::ResetRequest reset_request_new(const std::optional<wire::InfoMap>& options,
                                             std::span<const std::uint64_t> seeds,
                                             std::vector<std::uint32_t> lanes,
                                             std::vector<std::string> episode_ids, std::int64_t timeout_ms);

// The StepRequest of every lane: the encoded actions, timeout_ms through
// wire_timeout_ms, no lanes, a copy of the per-lane episode ids.
wire::env_pb::StepRequest step_request_new(wire::spaces_pb::SpaceValue action,
                                           const std::vector<std::string>& episode_ids, std::int64_t timeout_ms);

}  // namespace tavrel::env
