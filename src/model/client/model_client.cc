// ModelClient members, the connect, the reply timing and the token metadata.
#include "model/client/model_client.h"

#include <algorithm>
#include <utility>

#include "wire/endpoint.h"
#include "wire/endpoint_error.h"
#include "wire/token.h"

namespace tavrel::model {

ModelClient::ModelClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token)
    : channel_(std::move(channel)), address_(std::move(address)), token_(std::move(token)) {}

ModelClient::ModelClient(ModelClient&& other) noexcept
    : channel_(std::move(other.channel_)),
      address_(std::move(other.address_)),
      token_(std::move(other.token_)),
      peer_editions_(std::move(other.peer_editions_)),
      peer_capabilities_(std::move(other.peer_capabilities_)),
      pending_(std::move(other.pending_)),
      request_counter_(std::move(other.request_counter_)),
      join_tx_(std::move(other.join_tx_)),
      state_(other.state_),
      last_timing_(std::move(other.last_timing_)) {
  // The moves leave null pointers in `other`, which last_timing and the request paths would
  // dereference. The reset gives it fresh objects, separate from the map and counter that now
  // belong to this client.
  other.reset_moved_from();
}

ModelClient& ModelClient::operator=(ModelClient&& other) noexcept {
  // Without this check a self-assignment would end in reset_moved_from and wipe the client's own
  // stream and map.
  if (this == &other) return *this;
  channel_ = std::move(other.channel_);
  address_ = std::move(other.address_);
  token_ = std::move(other.token_);
  peer_editions_ = std::move(other.peer_editions_);
  peer_capabilities_ = std::move(other.peer_capabilities_);
  pending_ = std::move(other.pending_);
  request_counter_ = std::move(other.request_counter_);
  join_tx_ = std::move(other.join_tx_);
  state_ = other.state_;
  last_timing_ = std::move(other.last_timing_);
  other.reset_moved_from();
  return *this;
}

void ModelClient::reset_moved_from() {
  // A moved-from optional still holds a value, so without the reset has_join_stream would stay
  // true and a round trip would try to use the emptied sender.
  join_tx_.reset();
  state_ = ModelConnectionState::Connected;
  pending_ = std::make_shared<PendingModelRequests>();
  request_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  last_timing_ = std::make_unique<TimingSlot>();
}

// `pending_` stays in place, so requests already waiting are still completed through it by the
// pump. As the state goes back to Connected, handshake recognises a disconnected client by its
// null channel.
void ModelClient::disconnect() {
  join_tx_.reset();
  channel_.reset();
  state_ = ModelConnectionState::Connected;
}

wire::EndpointTiming ModelClient::last_timing() const {
  // Pairs with the lock in ModelClientState::set_last_timing: the copy is one whole record, never
  // a mix of two replies.
  std::lock_guard lock(last_timing_->mutex);
  return last_timing_->timing;
}

asio::awaitable<std::expected<ModelClient, wire::WireError>> model_client_connect(std::string address,
                                                                                  std::string token,
                                                                                  wire::ChannelTimings timings) {
  // Parsed first, so a malformed address fails without a connection attempt. The parsed text, not
  // the caller's spelling, is used to connect and is then kept as the client's address.
  auto endpoint = wire::parse_model_endpoint(address);
  if (!endpoint) {
    co_return std::unexpected(
        wire::WireError::transport(wire::TransportError::InvalidAddress{endpoint.error().message()}));
  }
  auto connecting = wire::connect_session_channel(endpoint->endpoint_text, timings);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return ModelClient(std::move(connected->channel), std::move(endpoint->endpoint_text), std::move(token));
}

// The first three fields keep their absence and the rest fall back to 0. A reply with neither
// held_episodes nor decode_ns gives an absent held_episodes and a decode_ns of 0, so a 0 there can
// also mean that the server reported nothing.
wire::EndpointTiming model_reply_timing(const wire::model_pb::JoinResponse& reply) {
  wire::EndpointTiming timing;
  timing.endpoint_total_ns = reply.endpoint_total_ns;
  timing.held_state_bytes = reply.held_state_bytes;
  timing.held_episodes = reply.held_episodes;
  timing.decode_ns = reply.decode_ns.value_or(0);
  timing.user_ns = reply.user_ns.value_or(0);
  timing.encode_ns = reply.encode_ns.value_or(0);
  timing.queue_ns = reply.queue_ns.value_or(0);
  timing.adapter_ns = reply.adapter_ns.value_or(0);
  timing.in_flight = reply.in_flight.value_or(0);
  return timing;
}

}  // namespace tavrel::model
