// RemoteEnv::step: one step of every lane.
#include <utility>

#include "env/env_count_errors.h"
#include "env/remote/remote_env.h"
#include "env/remote/internal/remote_env_replies.h"
#include "env/remote/internal/remote_env_requests.h"
#include "wire/leaf_codec.h"

namespace tavrel::env {

asio::awaitable<std::expected<VectorStep, wire::ServiceError>> RemoteEnv::step(std::vector<spaces::ValueTree> actions,
                                                                               std::int64_t timeout_ms) {
  const SharedSpace action_space = action_space_;
  const SharedSpace observation_space = observation_space_;
  if (auto mismatch = action_count_error(actions.size(), num_envs_)) {
    co_return std::unexpected(wire::ServiceError::environment(wire::env_error_from_wire(*mismatch)));
  }
  auto encoded = wire::encode_space_value(actions, *action_space);
  if (!encoded) co_return std::unexpected(value_error_to_env_error(encoded.error()));
  wire::env_pb::StepRequest request = step_request_new(std::move(*encoded), episode_ids_, timeout_ms);
  actions.clear();

  auto exchange = client_.step(std::move(request));
  std::expected<wire::env_pb::StepResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));

  auto result = step_result_from_response(std::move(*reply), *observation_space, num_envs_);
  if (!result) co_return std::unexpected(std::move(result.error()));
  result->episode_ids = episode_ids_;
  // Only a reply that passed every check moves the ids on, so a failed step
  // leaves the handle naming the episodes the server last agreed to.
  if (contract_.autoreset_mode == wire::kAutoresetNextStep) {
    rotate_episode_ids(episode_ids_, result->completed_episodes);
  }
  co_return std::move(*result);
}

}  // namespace tavrel::env
