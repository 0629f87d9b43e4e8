// RemoteEnv: the record and its one constructor, connect.
#include "env/remote_env.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "env/env_client_connect.h"
#include "wire/uuid_v7.h"

namespace tavrel::env {

// Reports the first problem found, in the order observation space, action space, lane count. A
// count of 0 passes here, and connect later reads it as one lane.
std::expected<void, wire::ServiceError> check_remote_contract(const wire::EnvContract& contract) {
  if (!contract.observation_space) {
    return std::unexpected(wire::ServiceError::internal(std::string(kRemoteMissingObservation)));
  }
  if (!contract.action_space) {
    return std::unexpected(wire::ServiceError::internal(std::string(kRemoteMissingAction)));
  }
  // The limit itself is allowed; only a larger count is refused.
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
  // Shared ownership lets a running step hold its own reference to the space while its coroutine
  // is suspended.
  return std::make_shared<const spaces::SpaceSpec>(*space);
}

}  // namespace

// The spaces are read from the member contract_, since the parameter has been moved from by then;
// this relies on contract_ being declared before them. The ids start as num_envs empty strings.
RemoteEnv::RemoteEnv(EnvClient client, wire::EnvContract contract, std::uint64_t num_envs)
    : client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(share_checked_space(contract_.observation_space)),
      action_space_(share_checked_space(contract_.action_space)),
      num_envs_(num_envs),
      env_id_(wire::new_uuid_v7_string()),
      episode_ids_(num_envs) {}

// Connects, shakes hands, converts the contract and checks it, returning at the first failure, so
// a handle exists only for a peer that passed all four stages.
asio::awaitable<std::expected<RemoteEnv, wire::ServiceError>> RemoteEnv::connect(wire::Endpoint endpoint) {
  std::string address = wire::fmt_endpoint(endpoint);
  auto connecting = env_client_connect(std::move(address), std::string());
  std::expected<EnvClient, wire::WireError> connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(wire::service_error_from_wire(connected.error()));
  EnvClient client = std::move(*connected);

  auto handshaking = client.handshake();
  std::expected<EnvHandshakeResult, wire::WireError> handshake = co_await std::move(handshaking);
  if (!handshake) co_return std::unexpected(wire::service_error_from_wire(handshake.error()));

  // Only the contract is moved out of the handshake result; its num_envs is still read below.
  std::expected<wire::EnvContract, wire::ProtocolError> contract =
      wire::contract_from_wire(std::move(handshake->env_contract));
  if (!contract) {
    co_return std::unexpected(wire::ServiceError::internal(fmt::format(kInvalidRemoteSpec, contract.error().message())));
  }
  // Has to come before the constructor, which aborts the process when a space is missing.
  if (auto checked = check_remote_contract(*contract); !checked) co_return std::unexpected(std::move(checked.error()));

  // The handshake already read a lane count of 0 as 1; the contract keeps
  // the server's own number for the holder to show.
  const std::uint64_t num_envs = handshake->num_envs == 0 ? 1 : handshake->num_envs;
  co_return RemoteEnv(std::move(client), std::move(*contract), num_envs);
}

}  // namespace tavrel::env
