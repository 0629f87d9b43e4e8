// One Join request paired with its reply by request id, over the client's
// open Join channel; replies of abandoned requests are dropped as stale.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/grpc_status_name.h"
#include "base/log.h"
#include "env/client/env_client.h"
#include "env/client/internal/client_spans.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/internal/env_join_stream.h"
#include "env/client/internal/reply_kind_debug.h"
#include "env/env_log_targets.h"
#include "env/join_kind_labels.h"
#include "wire/status_mapping.h"

namespace tavrel::env {
namespace {

using RoundTripResult = std::expected<wire::env_pb::JoinResponse, wire::WireError>;

RoundTripResult not_handshaked() { return std::unexpected(wire::WireError::client(wire::ClientError::NotHandshaked)); }

RoundTripResult connection_closed() {
  return std::unexpected(wire::WireError::transport(wire::TransportError::ConnectionClosed{}));
}

}  // namespace

asio::awaitable<RoundTripResult> env_join_roundtrip(EnvClient& client, wire::env_pb::JoinRequest request,
                                                    base::log::Span parent) {
  // The request is encoded where it stands; replies are matched against this copy.
  const std::string request_id = request.request_id;
  const std::string_view kind = request_kind_label(request);
  base::log::Span span;
  {
    base::log::SpanGuard under(parent);
    span = client_roundtrip_span(client.address(), request_id, kind);
  }
  // A guard must not live across a suspension: it is left before every wait
  // and entered again after it.
  std::optional<base::log::SpanGuard> entered(std::in_place, span);

  if (!EnvClientState::request_sender(client)) co_return not_handshaked();
  // Sending waits, without a time limit, for the outcome of the write
  // before it; a caller abandoning that wait leaves its request unsent.
  entered.reset();
  auto send = EnvClientState::request_sender(client)->write(request);
  auto sent = co_await std::move(send);
  entered.emplace(span);
  if (!sent) {
    TAVREL_ERROR(kClientLogTarget, "failed to send request because the env join stream is closed",
                 TAVREL_FIELD("request_id", request_id), TAVREL_FIELD("request_kind", kind));
    co_return connection_closed();
  }
  if (!EnvClientState::response_receiver(client)) co_return not_handshaked();
  auto& receiver = *EnvClientState::response_receiver(client);

  for (;;) {
    entered.reset();
    auto recv = receiver.recv();
    auto item = co_await std::move(recv);
    entered.emplace(span);
    // From here to the next wait nothing suspends: a reply taken off the
    // queue is dealt with in this step even if the caller is abandoning us.
    if (!item) {
      TAVREL_ERROR(kClientLogTarget, "env join stream closed while waiting for response",
                   TAVREL_FIELD("request_id", request_id), TAVREL_FIELD("request_kind", kind));
      co_return connection_closed();
    }
    if (!*item) {
      const wire::GrpcStatus& status = item->error();
      TAVREL_ERROR(kClientLogTarget, "env join stream returned an error status", TAVREL_FIELD("request_id", request_id),
                   TAVREL_FIELD("request_kind", kind),
                   TAVREL_FIELD("code", base::grpc_status_name(status.code_number())),
                   TAVREL_FIELD("message", status.message));
      co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(status)));
    }
    wire::env_pb::JoinResponse& reply = **item;
    if (reply.request_id == request_id) co_return std::move(reply);
    TAVREL_WARN(kClientLogTarget, "discarding stale env response from abandoned request",
                TAVREL_FIELD("request_id", request_id), TAVREL_FIELD("stale_request_id", reply.request_id),
                TAVREL_FIELD("request_kind", kind), TAVREL_FIELD("response_kind", reply_kind_debug(reply)));
  }
}

asio::awaitable<RoundTripResult> EnvClient::join_roundtrip(wire::env_pb::JoinRequest request) {
  EnvClientUse use(*this);
  auto parent = base::log::Span::current();
  auto roundtrip = env_join_roundtrip(*this, std::move(request), std::move(parent));
  co_return co_await std::move(roundtrip);
}

}  // namespace tavrel::env
