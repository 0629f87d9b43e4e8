// The checks and conversions RemoteEnv applies to reset and step replies:
// observations decoded for every lane, per-lane lists counted against the
// lane count, masks read as flags, and the episode-id rotation of NEXT_STEP
// autoreset. Pure functions over a reply the client already accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/shared_bytes.h"
#include "env/episode_record.h"
#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "wire/env_pb.h"
#include "wire/service_error.h"

namespace tavrel::env {

// One flag per byte: true for every byte that is not 0.
std::vector<bool> mask_flags(const base::SharedBytes& mask);

// The observations of a reset reply decoded against `observation_space`
// for `num_envs` lanes (a codec failure is Internal with its text), then
// counted (Environment Internal "env returned {n} observations for {num_envs}
// envs"; an absent observation counts 0), and the infos when present.
// episode_ids is left empty for the caller.
std::expected<VectorReset, wire::ServiceError> reset_result_from_response(wire::env_pb::ResetResponse response,
                                                                          const spaces::SpaceSpec& observation_space,
                                                                          std::uint64_t num_envs);

// The step reply in this order: observations decoded (codec failure is
// Internal with its text), masks read, completed episodes converted in reply
// order, then the counts of observations, terminated, truncated and rewards
// against `num_envs`, the first mismatch failing as Environment Internal,
// not recoverable; then the infos. episode_ids is left empty.
std::expected<VectorStep, wire::ServiceError> step_result_from_response(wire::env_pb::StepResponse response,
                                                                        const spaces::SpaceSpec& observation_space,
                                                                        std::uint64_t num_envs);

// Gives every lane of `completed`, in order, a fresh UUIDv7 in
// `episode_ids`; lane indices outside the list are skipped, a lane named
// twice is replaced twice.
void rotate_episode_ids(std::vector<std::string>& episode_ids, const std::vector<EpisodeRecord>& completed);

}  // namespace tavrel::env
