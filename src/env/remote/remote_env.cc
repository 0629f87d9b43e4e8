// RemoteEnv: connect and the operations on a connected handle.
#include "env/remote/remote_env.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "env/env_count_errors.h"
#include "env/remote/internal/remote_env_replies.h"
#include "env/remote/internal/remote_env_requests.h"
#include "env/remote/internal/render_request.h"
#include "wire/leaf_codec.h"
#include "wire/uuid_v7.h"

namespace tavrel::env {

// Turns typed calls into exchanges with a remote environment. connect dials, handshakes, then
// converts and checks the contract before a handle exists; this check must pass first, because the
// constructor aborts on a missing space. reset, step and render build a request, await the client,
// translate a wire error and then unpack the reply. reset and step share episode_ids_: reset
// overwrites entries before sending, while step sends a copy and may replace entries after a good
// reply.
std::expected<void, wire::ServiceError> check_remote_contract(const wire::EnvContract& contract) {
  if (!contract.observation_space) {
    return std::unexpected(wire::ServiceError::internal(std::string(kRemoteMissingObservation)));
  }
  if (!contract.action_space) {
    return std::unexpected(wire::ServiceError::internal(std::string(kRemoteMissingAction)));
  }
  // The limit is inclusive: 1048576 lanes pass and 1048577 are refused. A count of 0 passes too,
  // and connect later reads it as 1.
  if (contract.num_envs > kMaxRemoteLanes) {
    return std::unexpected(
        wire::ServiceError::internal(fmt::format(kRemoteTooManyLanes, contract.num_envs, kMaxRemoteLanes)));
  }
  return {};
}

namespace {

// A checked contract without a space is a fault of this file, not of the
// peer: check_remote_contract ran first.
SharedSpace share_checked_space(const std::optional<spaces::SpaceSpec>& space) {
  if (!space) {
    std::fprintf(stderr, "remote env contract was validated during connect\n");
    std::abort();
  }
  // The handle gets its own copy of the space behind a reference count, so operations can hold it
  // without pointing into contract_.
  return std::make_shared<const spaces::SpaceSpec>(*space);
}

}  // namespace

// Members initialise in declaration order, so contract_ is filled before the two spaces are read
// from it; the parameter has been moved from by then. episode_ids_ starts as num_envs empty
// strings.
RemoteEnv::RemoteEnv(EnvClient client, wire::EnvContract contract, std::uint64_t num_envs)
    : client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(share_checked_space(contract_.observation_space)),
      action_space_(share_checked_space(contract_.action_space)),
      num_envs_(num_envs),
      env_id_(wire::new_uuid_v7_string()),
      episode_ids_(num_envs) {}

asio::awaitable<std::expected<RemoteEnv, wire::ServiceError>> RemoteEnv::connect(wire::Endpoint endpoint) {
  std::string address = wire::fmt_endpoint(endpoint);
  auto connecting = EnvClient::connect(std::move(address), std::string());
  std::expected<EnvClient, wire::WireError> connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(wire::service_error_from_wire(connected.error()));
  EnvClient client = std::move(*connected);

  auto handshaking = client.handshake();
  std::expected<EnvHandshakeResult, wire::WireError> handshake = co_await std::move(handshaking);
  if (!handshake) co_return std::unexpected(wire::service_error_from_wire(handshake.error()));

  // Only env_contract is moved out of the handshake here; its num_envs is still read further down.
  std::expected<wire::EnvContract, wire::ProtocolError> contract =
      wire::contract_from_wire(std::move(handshake->env_contract));
  if (!contract) {
    co_return std::unexpected(wire::ServiceError::internal(fmt::format(kInvalidRemoteSpec, contract.error().message())));
  }
  if (auto checked = check_remote_contract(*contract); !checked) co_return std::unexpected(std::move(checked.error()));

  // The handshake already read a lane count of 0 as 1; the contract keeps
  // the server's own number for the holder to show.
  const std::uint64_t num_envs = handshake->num_envs == 0 ? 1 : handshake->num_envs;
  co_return RemoteEnv(std::move(client), std::move(*contract), num_envs);
}

asio::awaitable<std::expected<VectorReset, wire::ServiceError>> RemoteEnv::reset(
    std::optional<wire::InfoMap> options, std::vector<std::uint64_t> seeds, std::vector<std::int32_t> env_indices,
    std::int64_t timeout_ms) {
  // This reference keeps the space alive across the wait below, independent of the handle's own
  // member.
  const SharedSpace observation_space = observation_space_;
  // Lanes are validated before any id is minted, so a refused list leaves episode_ids_ untouched.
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

  // The count expected is num_envs_, not the number of lanes reset: resetting lane 2 of 4 still
  // needs four observations in the reply.
  auto result = reset_result_from_response(std::move(*reply), *observation_space, num_envs_);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Copies the whole list, so lanes left out of a partial reset appear with the ids they already
  // had.
  result->episode_ids = episode_ids_;
  co_return std::move(*result);
}

asio::awaitable<std::expected<VectorStep, wire::ServiceError>> RemoteEnv::step(std::vector<spaces::ValueTree> actions,
                                                                               std::int64_t timeout_ms) {
  const SharedSpace action_space = action_space_;
  const SharedSpace observation_space = observation_space_;
  // A value here means the counts differ. Checking before encoding keeps a wrong call from
  // reaching the client.
  if (auto mismatch = action_count_error(actions.size(), num_envs_)) {
    co_return std::unexpected(wire::ServiceError::environment(wire::env_error_from_wire(*mismatch)));
  }
  auto encoded = wire::encode_space_value(actions, *action_space);
  if (!encoded) co_return std::unexpected(value_error_to_env_error(encoded.error()));
  wire::env_pb::StepRequest request = step_request_new(std::move(*encoded), episode_ids_, timeout_ms);
  // The request holds the encoded form, so the trees are dropped now instead of staying in the
  // coroutine frame during the wait.
  actions.clear();

  auto exchange = client_.step(std::move(request));
  std::expected<wire::env_pb::StepResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));

  auto result = step_result_from_response(std::move(*reply), *observation_space, num_envs_);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The copy must come before the rotation below. If lane 1 finishes in this step, the result
  // still names the finished episode, and the next request carries the new id.
  result->episode_ids = episode_ids_;
  // Only a reply that passed every check moves the ids on, so a failed step
  // leaves the handle naming the episodes the server last agreed to.
  if (contract_.autoreset_mode == wire::kAutoresetNextStep) {
    rotate_episode_ids(episode_ids_, result->completed_episodes);
  }
  co_return std::move(*result);
}

asio::awaitable<std::expected<std::optional<base::SharedBytes>, wire::ServiceError>> RemoteEnv::render(
    std::optional<std::uint64_t> env_index, std::int64_t timeout_ms) {
  auto request = render_request_new(env_index, timeout_ms);
  // An index that does not fit is refused here, before the client is touched.
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto exchange = client_.render(std::move(*request));
  std::expected<wire::env_pb::RenderResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  // An empty optional is a success meaning no usable frame, distinct from the error returns above.
  co_return render_frame_from_response(std::move(*reply));
}

asio::awaitable<std::expected<std::vector<EpisodeRecord>, wire::ServiceError>> RemoteEnv::close() {
  auto exchange = client_.close();
  std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  // The records are moved out of the reply, which is not used again.
  co_return episode_records_from_wire(std::move(reply->final_episodes));
}

asio::awaitable<std::expected<bool, wire::ServiceError>> RemoteEnv::shutdown(std::string reason) {
  auto call = client_.shutdown(std::move(reason));
  std::expected<wire::core_pb::ShutdownResponse, wire::WireError> reply = co_await std::move(call);
  // Only a failed exchange is an error; a server that declines comes back as a successful false.
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  // The server's message explains a refusal to its operator; the holder
  // only learns whether the server will stop.
  co_return reply->accepted;
}

}  // namespace tavrel::env
