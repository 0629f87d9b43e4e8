// Reset and step reply checks of RemoteEnv.
#include "env/remote/internal/remote_env_replies.h"

#include <optional>
#include <utility>

#include "env/env_count_errors.h"
#include "wire/info_map.h"
#include "wire/leaf_codec.h"
#include "wire/uuid_v7.h"

namespace tavrel::env {

namespace {

// Replies are turned into reset and step results, or into a ServiceError when they do not fit the
// observation space or the lane count. Observations are decoded first, then the per-lane lists are
// counted, and the first failure is returned in place of a partial result. Codec failures become
// Internal errors and count mismatches Environment errors. Rotating episode ids is a separate step
// that edits the caller's list in place.
std::optional<wire::ServiceError> count_check(std::uint64_t count, std::uint64_t num_envs, std::string_view label) {
  std::optional<wire::EnvError> mismatch = count_mismatch_error(count, num_envs, label);
  if (!mismatch) return std::nullopt;
  return wire::ServiceError::environment(wire::env_error_from_wire(*mismatch));
}

// Presence is kept: an empty wire map gives an empty InfoMap, and only an absent one gives
// nullopt.
std::optional<wire::InfoMap> infos_of(const std::optional<wire::spaces_pb::MetaMap>& infos) {
  if (!infos) return std::nullopt;
  return wire::infos_from_wire(infos->entries);
}

}  // namespace

// The result is as long as the mask has bytes, whatever the lane count, which lets the step check
// notice a mask that is too short or too long.
std::vector<bool> mask_flags(const base::SharedBytes& mask) {
  std::vector<bool> flags;
  flags.reserve(mask.size());
  for (std::byte b : mask.span()) flags.push_back(b != std::byte{0});
  return flags;
}

std::expected<VectorReset, wire::ServiceError> reset_result_from_response(wire::env_pb::ResetResponse response,
                                                                          const spaces::SpaceSpec& observation_space,
                                                                          std::uint64_t num_envs) {
  auto observations = wire::decode_space_value(response.observation, observation_space, num_envs);
  if (!observations) return std::unexpected(value_error_to_env_error(observations.error()));
  // Decoding alone is not enough: an absent observation decodes without error to zero values and
  // is caught only by this count.
  if (auto mismatch = count_check(observations->size(), num_envs, kObservationsLabel)) {
    return std::unexpected(std::move(*mismatch));
  }
  VectorReset result;
  result.infos = infos_of(response.infos);
  result.observations = std::move(*observations);
  return result;
}

std::expected<VectorStep, wire::ServiceError> step_result_from_response(wire::env_pb::StepResponse response,
                                                                        const spaces::SpaceSpec& observation_space,
                                                                        std::uint64_t num_envs) {
  auto observations = wire::decode_space_value(response.observation, observation_space, num_envs);
  if (!observations) return std::unexpected(value_error_to_env_error(observations.error()));
  VectorStep result;
  result.observations = std::move(*observations);
  result.terminated = mask_flags(response.terminated_mask);
  result.truncated = mask_flags(response.truncated_mask);
  // Only the episode list is moved out of the response here; its rewards and infos are still read
  // below.
  result.completed_episodes = episode_records_from_wire(std::move(response.completed_episodes));
  // The completed episodes are not counted: any number of lanes may finish.
  const std::pair<std::uint64_t, std::string_view> counts[] = {
      {result.observations.size(), kObservationsLabel},
      {result.terminated.size(), kTerminatedLabel},
      {result.truncated.size(), kTruncatedLabel},
      {response.rewards.size(), kRewardsLabel},
  };
  // The table order decides which mismatch is reported: with 3 truncated flags and 2 rewards for 4
  // lanes, only the truncated one is.
  for (const auto& [count, label] : counts) {
    if (auto mismatch = count_check(count, num_envs, label)) return std::unexpected(std::move(*mismatch));
  }
  // The rewards are moved only after the table has read their size; a list moved out earlier would
  // no longer give the reply's count.
  result.rewards = std::move(response.rewards);
  result.infos = infos_of(response.infos);
  return result;
}

void rotate_episode_ids(std::vector<std::string>& episode_ids, const std::vector<EpisodeRecord>& completed) {
  for (const EpisodeRecord& episode : completed) {
    if (episode.env_index < 0) continue;
    const auto lane = static_cast<std::uint64_t>(episode.env_index);
    // The bound is strict and must be tested before indexing, since operator[] does not check:
    // with 2 ids, lane 1 is replaced and lane 2 is skipped.
    if (lane < episode_ids.size()) episode_ids[lane] = wire::new_uuid_v7_string();
  }
}

}  // namespace tavrel::env
