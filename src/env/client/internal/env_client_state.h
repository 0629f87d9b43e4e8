// EnvClientState: the one door of the client's own units (Join stream,
// round trip, typed requests, handshake, shutdown) to the private state of
// an EnvClient. Only files of the client side include it, so the rules of
// that state (the Join channel halves open and close together, request ids
// only grow, the state moves Connected -> Handshaked -> Closed) are kept in
// one place.
#pragma once

#include <cstdint>
#include <optional>

#include "env/client/env_client.h"

namespace tavrel::env {

struct EnvClientState {
  static std::optional<JoinRequestSender>& request_sender(EnvClient& client) { return client.request_sender_; }
  static std::optional<JoinReplyReceiver>& response_receiver(EnvClient& client) {
    return client.response_receiver_;
  }
  static std::uint64_t& request_counter(EnvClient& client) { return client.request_counter_; }
  static void set_state(EnvClient& client, ConnectionState state) { client.state_ = state; }
  static void set_last_endpoint_timing(EnvClient& client, const wire::EndpointTiming& timing) {
    client.last_endpoint_timing_ = timing;
  }
};

}  // namespace tavrel::env
