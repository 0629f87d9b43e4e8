// RemoteEnv::reset: new episodes on every lane or on the lanes named.
#include <utility>

#include "env/remote/remote_env.h"
#include "env/remote/internal/remote_env_replies.h"
#include "env/remote/internal/remote_env_requests.h"

namespace tavrel::env {

asio::awaitable<std::expected<VectorReset, wire::ServiceError>> RemoteEnv::reset(
    std::optional<wire::InfoMap> options, std::vector<std::uint64_t> seeds, std::vector<std::int32_t> env_indices,
    std::int64_t timeout_ms) {
  const SharedSpace observation_space = observation_space_;
  auto lanes = partial_reset_lanes(env_indices);
  if (!lanes) co_return std::unexpected(std::move(lanes.error()));
  // The ids are the handle's before the request leaves, so a holder that
  // gives up on the reply still steps the episodes the server was told of.
  std::vector<std::string> minted = mint_reset_episode_ids(episode_ids_, *lanes);
  wire::env_pb::ResetRequest request =
      reset_request_new(options, seeds, std::move(*lanes), std::move(minted), timeout_ms);

  auto exchange = client_.reset(std::move(request));
  std::expected<wire::env_pb::ResetResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));

  auto result = reset_result_from_response(std::move(*reply), *observation_space, num_envs_);
  if (!result) co_return std::unexpected(std::move(result.error()));
  result->episode_ids = episode_ids_;
  co_return std::move(*result);
}

}  // namespace tavrel::env
