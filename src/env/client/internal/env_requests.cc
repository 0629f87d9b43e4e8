// The typed Join requests of EnvClient: reset, step, render and close.
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"
#include "env/client/env_client.h"
#include "env/client/internal/client_spans.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/internal/env_join_stream.h"
#include "env/client/internal/reply_kind_debug.h"
#include "env/env_log_targets.h"
#include "wire/status_mapping.h"

namespace tavrel::env {
namespace {

namespace env_pb = wire::env_pb;

template <class T>
using Result = std::expected<T, wire::WireError>;

// Handshaked goes on; Connected and Closed give their state errors.
std::optional<wire::WireError> state_refusal(ConnectionState state) {
  switch (state) {
    case ConnectionState::Handshaked:
      return std::nullopt;
    case ConnectionState::Connected:
      return wire::WireError::client(wire::ClientError::NotHandshaked);
    case ConnectionState::Closed:
      break;
  }
  return wire::WireError::client(wire::ClientError::NotConnected);
}

// The payload of the accepted kind, the Environment error of an error reply,
// or UnexpectedMessage naming what came instead.
template <class Payload>
Result<Payload> judge_reply(env_pb::JoinResponse reply, std::string_view expected) {
  if (auto* payload = std::get_if<Payload>(&reply.kind)) return std::move(*payload);
  if (auto* error = std::get_if<env_pb::EnvError>(&reply.kind)) {
    return std::unexpected(wire::WireError::environment(wire::env_error_from_proto(*error)));
  }
  return std::unexpected(
      wire::WireError::protocol(wire::ProtocolError::unexpected_message(std::string(expected), reply_kind_debug(reply))));
}

// Reset, step and render: state check, open the stream when needed, next
// id, round trip, timing record, reply judged. The span is left before each
// wait and entered again after it.
template <class Payload, class Body>
asio::awaitable<Result<Payload>> typed_request(EnvClient& client, Body body, std::string_view span_name,
                                               std::string_view expected) {
  auto span = client_request_span(span_name, client.address());
  std::optional<base::log::SpanGuard> entered(std::in_place, span);
  if (auto refused = state_refusal(client.state())) co_return std::unexpected(std::move(*refused));
  entered.reset();
  auto ensure = ensure_env_join_stream(client);
  auto opened = co_await std::move(ensure);
  entered.emplace(span);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  env_pb::JoinRequest request;
  request.request_id = next_request_id(client);
  request.kind = std::move(body);
  auto roundtrip = env_join_roundtrip(client, std::move(request), span);
  entered.reset();
  auto reply = co_await std::move(roundtrip);
  entered.emplace(span);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  EnvClientState::set_last_endpoint_timing(client, wire::endpoint_timing_from_reply(*reply));
  co_return judge_reply<Payload>(std::move(*reply), expected);
}

}  // namespace

asio::awaitable<Result<env_pb::ResetResponse>> EnvClient::reset(env_pb::ResetRequest request) {
  EnvClientUse use(*this);
  auto op = typed_request<env_pb::ResetResponse>(*this, std::move(request), "tavrel.grpc.client.reset",
                                                 "ResetResponse");
  co_return co_await std::move(op);
}

asio::awaitable<Result<env_pb::StepResponse>> EnvClient::step(env_pb::StepRequest request) {
  EnvClientUse use(*this);
  auto op = typed_request<env_pb::StepResponse>(*this, std::move(request), "tavrel.grpc.client.step", "StepResponse");
  co_return co_await std::move(op);
}

asio::awaitable<Result<env_pb::RenderResponse>> EnvClient::render(env_pb::RenderRequest request) {
  EnvClientUse use(*this);
  auto op = typed_request<env_pb::RenderResponse>(*this, std::move(request), "tavrel.grpc.client.render",
                                                  "RenderResponse");
  co_return co_await std::move(op);
}

asio::awaitable<Result<env_pb::CloseEnvsResponse>> EnvClient::close() {
  EnvClientUse use(*this);
  if (auto refused = state_refusal(state_)) co_return std::unexpected(std::move(*refused));
  // A stream that was never opened needs no goodbye: the server holds no
  // session of this client.
  if (!has_join_channel()) {
    close_env_channel(*this);
    co_return env_pb::CloseEnvsResponse{};
  }
  env_pb::JoinRequest request;
  request.request_id = next_request_id(*this);
  request.kind = env_pb::CloseEnvsRequest{.reason = "client close"};
  auto roundtrip = env_join_roundtrip(*this, std::move(request));
  auto reply = co_await std::move(roundtrip);
  // A failed round trip keeps the channel and Handshaked, so close may be
  // tried again or the client detached.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  last_endpoint_timing_ = wire::endpoint_timing_from_reply(*reply);
  // Any reply ends the session on the server, so the channel goes before
  // the kind is judged.
  close_env_channel(*this);
  co_return judge_reply<env_pb::CloseEnvsResponse>(std::move(*reply), "CloseEnvsResponse");
}

}  // namespace tavrel::env
