// The typed requests of ModelClient: state, context and request checks, the
// request id, the round trip, the timing record and the reply kind.
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/client/internal/model_client_state.h"
#include "model/client/internal/model_join_stream.h"
#include "model/client/internal/model_reply_kind_debug.h"
#include "model/client/model_client.h"
#include "model/client/model_request_checks.h"
#include "wire/status_mapping.h"

namespace tavrel::model {
namespace {

namespace request_pb = wire::model_pb;

// Each typed request passes through the same stages: the connection state is tested, the request's
// context is checked, and only then is the request wrapped in a join envelope and sent. A failed
// check returns before anything is sent. The reply's timing is stored on the client first, and
// then its kind decides between the typed body, a mapped model error and an unexpected-message
// error. The three public methods differ in their checks and in the reply type they ask for.
std::expected<void, wire::WireError> require_handshaked(const ModelClient& client) {
  switch (client.state()) {
    case ModelConnectionState::Handshaked:
      return {};
    case ModelConnectionState::Connected:
      return std::unexpected(wire::WireError::client(wire::ClientError::NotHandshaked));
  }
  // Any state not listed in the switch ends here, so it is refused as not connected.
  return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}

// The caller supplies the text for an absent context, so the error names the request concerned; an
// empty env_id or request_id gives the shared texts instead.
std::expected<void, wire::WireError> require_context(const std::optional<request_pb::AdapterContext>& context,
                                                     std::string_view missing) {
  if (!context) return std::unexpected(wire::WireError::protocol(wire::ProtocolError::decode(std::string(missing))));
  return check_adapter_context(*context);
}

// The name is picked at compile time and appears only in the mismatch error. A reply type without
// a branch here would give an empty name, so a new typed request needs its own line.
template <class Reply>
constexpr std::string_view expected_reply_name() {
  if constexpr (std::is_same_v<Reply, request_pb::ResolveAdapterResponse>) return "ResolveAdapterResponse";
  if constexpr (std::is_same_v<Reply, request_pb::PredictResponse>) return "PredictResponse";
  if constexpr (std::is_same_v<Reply, request_pb::ReleaseAdapterResponse>) return "ReleaseAdapterResponse";
  return "";
}

// Steps 4 to 6 of every typed request, after its checks passed.
template <class Reply, class Request>
asio::awaitable<std::expected<Reply, wire::WireError>> typed_model_request(ModelClient& client, Request request) {
  request_pb::JoinRequest envelope;
  // The id has to be read before the next line moves the request, and its context with it, into
  // the envelope.
  envelope.request_id = request_id_or_next(request.context, client);
  envelope.kind = std::move(request);
  auto roundtrip = model_join_roundtrip(client, std::move(envelope));
  auto reply = co_await std::move(roundtrip);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Stored before the kind is examined, so error replies and replies of the wrong kind update the
  // timing too. A failed round trip has already returned and does not get here.
  ModelClientState::set_last_timing(client, model_reply_timing(*reply));
  if (auto* body = std::get_if<Reply>(&reply->kind)) co_return std::move(*body);
  if (auto* error = std::get_if<request_pb::ModelError>(&reply->kind)) {
    co_return std::unexpected(wire::model_error_from_proto(*error));
  }
  co_return std::unexpected(wire::WireError::protocol(wire::ProtocolError::unexpected_message(
      std::string(expected_reply_name<Reply>()), model_reply_kind_debug(*reply))));
}

}  // namespace

asio::awaitable<std::expected<request_pb::ResolveAdapterResponse, wire::WireError>> ModelClient::resolve_adapter(
    request_pb::ResolveAdapterRequest request) {
  if (auto ready = require_handshaked(*this); !ready) co_return std::unexpected(std::move(ready.error()));
  if (auto checked = require_context(request.context, "resolve_adapter missing adapter context"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto sending = typed_model_request<request_pb::ResolveAdapterResponse>(*this, std::move(request));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<request_pb::PredictResponse, wire::WireError>> ModelClient::predict(
    request_pb::PredictRequest request) {
  if (auto ready = require_handshaked(*this); !ready) co_return std::unexpected(std::move(ready.error()));
  // This validator covers the missing context as well as the episode list, so predict does not
  // call require_context.
  if (auto checked = validate_predict_request_client(request); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto sending = typed_model_request<request_pb::PredictResponse>(*this, std::move(request));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<request_pb::ReleaseAdapterResponse, wire::WireError>> ModelClient::release_adapter(
    request_pb::ReleaseAdapterRequest request) {
  if (auto ready = require_handshaked(*this); !ready) co_return std::unexpected(std::move(ready.error()));
  if (auto checked = require_context(request.context, "release_adapter missing adapter context"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto sending = typed_model_request<request_pb::ReleaseAdapterResponse>(*this, std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace tavrel::model
