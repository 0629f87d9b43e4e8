// EnvClient::shutdown: the unary Shutdown call on the client's channel.
#include <utility>

#include "env/client/env_client.h"
#include "env/client/internal/env_handshake.h"
#include "env/client/internal/env_join_stream.h"
#include "wire/grpc_client_call.h"
#include "wire/service_interfaces.h"
#include "wire/status_mapping.h"
#include "wire/token.h"

namespace tavrel::env {

asio::awaitable<std::expected<wire::core_pb::ShutdownResponse, wire::WireError>> EnvClient::shutdown(
    std::string reason) {
  EnvClientUse use(*this);
  // Unlike the Join requests this needs no completed handshake.
  if (state_ == ConnectionState::Closed) {
    co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
  }
  auto metadata = wire::token_metadata(token_);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  wire::GrpcRequest<wire::env_pb::ShutdownRequest> request{std::move(*metadata), {}};
  request.message.base.emplace();
  request.message.base->reason = std::move(reason);
  auto call = wire::unary_call<wire::env_pb::ShutdownResponse>(channel_, wire::EnvServiceMessages::kShutdownPath,
                                                               std::move(request), limits_);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(reply.error())));
  if (!reply->message.base) {
    co_return std::unexpected(
        wire::WireError::protocol(wire::ProtocolError::handshake_failed("shutdown response missing base")));
  }
  // Closed before returning, so a caller that sees `accepted` always finds
  // the client closed.
  if (reply->message.base->accepted) close_env_channel(*this);
  co_return std::move(*reply->message.base);
}

}  // namespace tavrel::env
