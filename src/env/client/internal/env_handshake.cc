// The client side of the environment handshake: token metadata, the unary
// call, the reply checks and EnvClient::handshake.
#include "env/client/internal/env_handshake.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "env/client/env_client.h"
#include "env/env_log_targets.h"
#include "wire/endpoint_error.h"
#include "wire/grpc_client_call.h"
#include "wire/handshake.h"
#include "wire/service_interfaces.h"
#include "wire/status_mapping.h"
#include "wire/token.h"
#include "wire/workflow_edition.h"

namespace tavrel::env {
namespace {

// Callers pass only the bare reason; the error's message() puts "protocol error: handshake failed:
// " in front of it.
wire::WireError handshake_failed(std::string text) {
  return wire::WireError::protocol(wire::ProtocolError::handshake_failed(std::move(text)));
}

}  // namespace

std::vector<std::string> clone_string_list(const EnvHandshakeResult& result) {
  return result.supported_workflow_editions;
}

std::expected<void, wire::WireError> check_env_contract(const wire::core_pb::EnvContract& contract) {
  if (!contract.spec) return std::unexpected(handshake_failed("env_contract missing spec"));
  if (!contract.spec->observation_space) {
    return std::unexpected(handshake_failed("env_contract missing observation_space"));
  }
  if (!contract.spec->action_space) return std::unexpected(handshake_failed("env_contract missing action_space"));
  return {};
}

std::expected<EnvHandshakeResult, wire::WireError> check_handshake_reply(wire::env_pb::HandshakeResponse reply) {
  if (!reply.base) return std::unexpected(handshake_failed("handshake response missing base"));
  // A reference into the by-value reply, so the moves at the end take the lists out of the reply
  // itself without copying them.
  auto& base = *reply.base;
  if (!base.compatible) return std::unexpected(handshake_failed(base.error_message.value_or("")));
  if (!reply.env_contract) return std::unexpected(handshake_failed("no env_contract in response"));
  if (auto checked = check_env_contract(*reply.env_contract); !checked) return std::unexpected(checked.error());
  // Read here because the contract is moved into the result below. 0 becomes 1 and 4 stays 4,
  // while the contract itself keeps the number it came with.
  const std::uint32_t num_envs = reply.env_contract->num_envs == 0 ? 1 : reply.env_contract->num_envs;
  // The offered list is used twice, first to look for a match and then to word the error when
  // there is none, so it may be moved into the result only after this step.
  auto edition = wire::no_mutual_edition_error(wire::negotiate_edition(base.supported_workflow_editions),
                                               base.supported_workflow_editions);
  if (!edition) return std::unexpected(wire::WireError::protocol(std::move(edition.error())));
  return EnvHandshakeResult{
      .env_contract = std::move(*reply.env_contract),
      .selected_workflow_edition = std::move(*edition),
      .supported_workflow_editions = std::move(base.supported_workflow_editions),
      .capabilities = std::move(base.capabilities),
      .num_envs = num_envs,
  };
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> env_service_handshake_call(
    std::shared_ptr<grpc::Channel> channel, wire::GrpcRequest<wire::env_pb::HandshakeRequest> request) {
  // The call is made before it is awaited: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto call = wire::unary_call<wire::env_pb::HandshakeResponse>(
      std::move(channel), wire::EnvServiceMessages::kHandshakePath, std::move(request), wire::MessageLimits::system());
  co_return co_await std::move(call);
}

// Goes from the state check through the token, the call and the reply checks, and changes the
// state only once all have passed. Every earlier return leaves it as it was, so a client that is
// still Connected can simply try again.
asio::awaitable<std::expected<EnvHandshakeResult, wire::WireError>> EnvClient::handshake() {
  // Lives in the coroutine frame until the end, the wait for the reply included, so a second
  // operation started on this client meanwhile aborts.
  EnvClientUse use(*this);
  auto span = TAVREL_SPAN(base::log::Level::Info, kClientLogTarget, "tavrel.grpc.client.handshake",
                          TAVREL_FIELD("address", address_));
  // Optional so that the guard can be dropped before the co_await and made again after it, while
  // the span itself stays alive in the frame.
  std::optional<base::log::SpanGuard> entered(std::in_place, span);
  if (state_ != ConnectionState::Connected) {
    co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
  }
  // Fails for a token that metadata cannot carry, before anything is sent.
  auto metadata = wire::token_metadata(token_);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  wire::GrpcRequest<wire::env_pb::HandshakeRequest> request{
      std::move(*metadata), wire::env_pb::HandshakeRequest{wire::handshake_request_base(wire::kEnvComponent)}};
  entered.reset();  // a guard must not live across a suspension
  auto call = env_service_handshake_call(channel_, std::move(request));
  auto reply = co_await std::move(call);
  // Entered again so that the reply checks below run inside the span.
  entered.emplace(span);
  if (!reply) co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(reply.error())));
  auto result = check_handshake_reply(std::move(reply->message));
  if (!result) co_return std::unexpected(std::move(result.error()));
  state_ = ConnectionState::Handshaked;
  co_return std::move(*result);
}

}  // namespace tavrel::env
