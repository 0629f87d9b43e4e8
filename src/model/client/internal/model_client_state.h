// ModelClientState: the one door of the client's own units (handshake, Join
// stream, typed requests) to the private state of a ModelClient. Only files
// of the client include it, so the rules of that state (the state becomes
// Handshaked only with a Join stream installed, the timing record is
// replaced whole) are kept in one place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/client/model_client.h"

namespace tavrel::model {

struct ModelClientState {
  static std::optional<base::BoundedSender<wire::model_pb::JoinRequest>>& join_tx(ModelClient& client) {
    return client.join_tx_;
  }
  static std::atomic<std::uint64_t>& request_counter(const ModelClient& client) { return *client.request_counter_; }
  static void set_state(ModelClient& client, ModelConnectionState state) { client.state_ = state; }
  static void set_peer(ModelClient& client, std::vector<std::string> editions, wire::core_pb::StringMap capabilities) {
    client.peer_editions_ = std::move(editions);
    client.peer_capabilities_ = std::move(capabilities);
  }
  static void set_last_timing(ModelClient& client, const wire::EndpointTiming& timing) {
    std::lock_guard lock(client.last_timing_->mutex);
    client.last_timing_->timing = timing;
  }
};

}  // namespace tavrel::model
