// Reset and step requests of RemoteEnv.
#include "env/remote/internal/remote_env_requests.h"

#include <utility>

#include <fmt/format.h>

#include "wire/uuid_v7.h"

namespace tavrel::env {

// Arguments of a reset or step are brought into wire form, and new episode ids are minted for the
// lanes being reset. The pieces fit together: partial_reset_lanes yields the unsigned lanes that
// mint_reset_episode_ids and reset_request_new take, and the minted ids go into the request. A
// negative lane is the only input rejected here. A timeout of 0 or less is sent as 0, because a
// plain cast would turn -1 into a huge timeout.
std::uint64_t wire_timeout_ms(std::int64_t timeout_ms) {
  return timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
}

std::expected<std::vector<std::uint32_t>, wire::ServiceError> partial_reset_lanes(
    std::span<const std::int32_t> env_indices) {
  std::vector<std::uint32_t> lanes;
  lanes.reserve(env_indices.size());
  for (std::int32_t index : env_indices) {
    // The first negative index ends the conversion and drops the lanes gathered so far: {2, -1,
    // -3} reports -1.
    if (index < 0) {
      return std::unexpected(wire::ServiceError::environment(wire::ServiceEnvError{
          .message = fmt::format(kNegativeResetLane, index),
          .is_recoverable = false,
          .code = wire::ServiceEnvCode::InvalidAction,
      }));
    }
    lanes.push_back(static_cast<std::uint32_t>(index));
  }
  return lanes;
}

// An empty lane list means all lanes. The returned ids follow the order of the lanes, while the
// caller's list is updated by lane number: with ids {a, b, c} and lanes {2, 0}, minting {x, y}
// returns {x, y} and leaves {y, b, x}.
std::vector<std::string> mint_reset_episode_ids(std::vector<std::string>& episode_ids,
                                                std::span<const std::uint32_t> lanes) {
  const std::size_t count = lanes.empty() ? episode_ids.size() : lanes.size();
  std::vector<std::string> minted;
  minted.reserve(count);
  for (std::size_t k = 0; k < count; ++k) minted.push_back(wire::new_uuid_v7_string());
  if (lanes.empty()) {
    // This is a copy, not a move, because the minted ids are also the return value.
    episode_ids = minted;
  } else {
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      // A lane beyond the list changes nothing here but keeps its id in the result, so the result
      // stays as long as the lane list. For a lane named twice, the later id remains.
      if (lanes[k] < episode_ids.size()) episode_ids[lanes[k]] = minted[k];
    }
  }
  return minted;
}

wire::env_pb::ResetRequest reset_request_new(const std::optional<wire::InfoMap>& options,
                                             std::span<const std::uint64_t> seeds,
                                             std::vector<std::uint32_t> lanes,
                                             std::vector<std::string> episode_ids, std::int64_t timeout_ms) {
  wire::env_pb::ResetRequest request;
  request.seeds.reserve(seeds.size());
  // The cast keeps all 64 bits, so the largest seed is sent as -1.
  for (std::uint64_t seed : seeds) request.seeds.push_back(static_cast<std::int64_t>(seed));
  // Options that are present but empty are sent as an empty map, not left out.
  if (options) request.options = wire::spaces_pb::MetaMap{wire::infos_to_wire(*options)};
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  request.env_indices = std::move(lanes);
  request.episode_ids = std::move(episode_ids);
  return request;
}

wire::env_pb::StepRequest step_request_new(wire::spaces_pb::SpaceValue action,
                                           const std::vector<std::string>& episode_ids, std::int64_t timeout_ms) {
  wire::env_pb::StepRequest request;
  request.action = std::move(action);
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  // The ids are copied because the caller keeps its list, while the action is moved into the
  // request.
  request.episode_ids = episode_ids;
  return request;
}

}  // namespace tavrel::env
