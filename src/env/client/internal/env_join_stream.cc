// The client's Join call: lazy open, the response pump, the local close and
// the request ids.
#include "env/client/internal/env_join_stream.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/grpc_status_name.h"
#include "base/log.h"
#include "base/task_strand.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/internal/env_handshake.h"
#include "env/env_log_targets.h"
#include "wire/grpc_client_call.h"
#include "wire/service_interfaces.h"
#include "wire/status_mapping.h"
#include "wire/token.h"

namespace tavrel::env {

asio::awaitable<std::expected<void, wire::WireError>> ensure_env_join_stream(EnvClient& client) {
  if (client.has_join_channel()) co_return std::expected<void, wire::WireError>{};
  auto metadata = wire::token_metadata(client.token());
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  // Nothing is stored until the server has admitted the call: a refusal, or
  // a caller abandoning this wait, leaves the client without a channel and
  // the next request opens anew.
  auto call = wire::open_bidi_call<wire::env_pb::JoinResponse, wire::env_pb::JoinRequest>(
      client.channel(), wire::EnvServiceMessages::kJoinPath, std::move(*metadata), client.limits());
  auto opened = co_await std::move(call);
  if (!opened) co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(opened.error())));
  EnvClientState::request_sender(client).reset();
  EnvClientState::request_sender(client).emplace(std::move(opened->message.requests));
  auto executor = co_await asio::this_coro::executor;
  auto receiver = open_env_join_stream(executor, std::move(opened->message.replies));
  if (EnvClientState::response_receiver(client)) EnvClientState::response_receiver(client)->close();
  EnvClientState::response_receiver(client).reset();
  EnvClientState::response_receiver(client).emplace(std::move(receiver));
  co_return std::expected<void, wire::WireError>{};
}

JoinReplyReceiver open_env_join_stream(const asio::any_io_executor& executor,
                                       wire::InboundStream<wire::env_pb::JoinResponse> replies) {
  auto [sender, receiver] = base::make_bounded_channel<JoinReplyItem>(kJoinQueueCapacity);
  // Detached on purpose: the pump owns the reply stream and the queue's only
  // sender, so it stays valid after the client is gone and ends on its own.
  asio::co_spawn(base::task_strand(executor), env_join_response_pump(std::move(replies), std::move(sender)),
                 asio::detached);
  return std::move(receiver);
}

asio::awaitable<void> env_join_response_pump(wire::InboundStream<wire::env_pb::JoinResponse> replies,
                                             base::BoundedSender<JoinReplyItem> sender) {
  for (;;) {
    auto next = replies.next();
    auto item = co_await std::move(next);
    if (!item) {
      const wire::GrpcStatus& status = item.error();
      // The status carries no underlying error object on this side of gRPC.
      TAVREL_ERROR(kStreamLogTarget, "join stream error from env server",
                   TAVREL_FIELD("code", base::grpc_status_name(status.code_number())),
                   TAVREL_FIELD("message", status.message), TAVREL_FIELD("source", "None"));
      auto last = sender.send(JoinReplyItem(std::unexpect, std::move(item.error())));
      (void)co_await std::move(last);
      co_return;
    }
    if (!*item) {
      TAVREL_DEBUG(kStreamLogTarget, "env join stream ended");
      co_return;
    }
    auto send = sender.send(JoinReplyItem(std::move(**item)));
    auto sent = co_await std::move(send);
    if (!sent) {
      TAVREL_WARN(kStreamLogTarget, "join stream receiver dropped; stopping response pump");
      co_return;
    }
  }
}

void close_env_channel(EnvClient& client) {
  EnvClientState::request_sender(client).reset();
  if (EnvClientState::response_receiver(client)) EnvClientState::response_receiver(client)->close();
  EnvClientState::response_receiver(client).reset();
  EnvClientState::set_state(client, ConnectionState::Closed);
}

void close_env_session_detached(EnvClient& client) {
  EnvClientUse use(client);
  close_env_channel(client);
}

std::string next_request_id(EnvClient& client) {
  auto& counter = EnvClientState::request_counter(client);
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    // Unreachable in practice; wrapping would hand out an id already used
    // and pair a request with another request's reply.
    std::fprintf(stderr, "EnvClient request ids exhausted (address %s)\n", client.address().c_str());
    std::abort();
  }
  ++counter;
  return "grpc-req-" + std::to_string(counter);
}

}  // namespace tavrel::env
