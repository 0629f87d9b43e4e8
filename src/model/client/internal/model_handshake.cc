// ModelClient::handshake: the unary Handshake call, the reply checks, and
// the Join stream opened as its last step.
#include <utility>

#include "model/client/internal/model_client_state.h"
#include "model/client/internal/model_join_stream.h"
#include "model/client/model_client.h"
#include "wire/grpc_client_call.h"
#include "wire/handshake.h"
#include "wire/service_interfaces.h"
#include "wire/status_mapping.h"
#include "wire/token.h"

namespace tavrel::model {
namespace {

std::unexpected<wire::WireError> model_handshake_failed(std::string text) {
  return std::unexpected(wire::WireError::protocol(wire::ProtocolError::handshake_failed(std::move(text))));
}

}  // namespace

asio::awaitable<std::expected<void, wire::WireError>> ModelClient::handshake() {
  // Without a channel (moved from, or disconnected) there is nothing to
  // handshake over.
  if (state_ != ModelConnectionState::Connected || !channel_) {
    co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
  }
  auto metadata = wire::token_metadata(token_);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  wire::GrpcRequest<wire::model_pb::HandshakeRequest> request{
      std::move(*metadata), wire::model_pb::HandshakeRequest{wire::handshake_request_base(wire::kModelComponent)}};
  // The call is made before it is awaited: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto call = wire::unary_call<wire::model_pb::HandshakeResponse>(channel_, wire::ModelServiceMessages::kHandshakePath,
                                                                  std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(reply.error())));
  auto& response = reply->message;
  if (!response.base) co_return model_handshake_failed("handshake response missing base");
  auto& base = *response.base;
  if (!base.compatible) co_return model_handshake_failed(base.error_message.value_or(""));
  ModelClientState::set_peer(*this, std::move(base.supported_workflow_editions), std::move(base.capabilities));
  auto opening = open_model_join_stream(*this);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  state_ = ModelConnectionState::Handshaked;
  co_return std::expected<void, wire::WireError>{};
}

}  // namespace tavrel::model
