// EnvClient members and the exclusive-use guard.
#include "env/client/env_client.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "env/client/internal/env_join_stream.h"

namespace tavrel::env {

// The guard keeps a pointer to the heap-held flag, not to the client. The exchange returns the
// earlier value, so true means another guard still holds it.
EnvClientUse::EnvClientUse(EnvClient& client) : busy_(client.busy_.get()) {
  if (busy_->exchange(true, std::memory_order_acquire)) {
    std::fprintf(stderr, "EnvClient used by two operations at once (address %s)\n", client.address().c_str());
    std::abort();
  }
}

// The release pairs with the acquire in the constructor: the next holder sees everything this
// operation wrote to the client.
EnvClientUse::~EnvClientUse() { busy_->store(false, std::memory_order_release); }

EnvClient::EnvClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token)
    : channel_(std::move(channel)), address_(std::move(address)), token_(std::move(token)) {}

// The address kept in the client is the endpoint text returned by the channel setup, not the
// argument, which has been moved away by then.
asio::awaitable<std::expected<EnvClient, wire::WireError>> EnvClient::connect(std::string address, std::string token,
                                                                              wire::ChannelTimings timings) {
  auto connecting = wire::connect_session_channel(std::move(address), timings);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return EnvClient(std::move(connected->channel), std::move(connected->endpoint_text), std::move(token));
}

void EnvClient::close_detached() { close_env_session_detached(*this); }

// The busy flag travels with the connection, so the source needs a new one. The source ends up
// Closed, without Join channel ends.
EnvClient::EnvClient(EnvClient&& other) noexcept
    : channel_(std::move(other.channel_)),
      limits_(other.limits_),
      last_endpoint_timing_(other.last_endpoint_timing_),
      address_(std::move(other.address_)),
      token_(std::move(other.token_)),
      request_sender_(std::move(other.request_sender_)),
      response_receiver_(std::move(other.response_receiver_)),
      request_counter_(other.request_counter_),
      state_(other.state_),
      busy_(std::move(other.busy_)) {
  other.busy_ = std::make_unique<std::atomic<bool>>(false);
  // Moving from an optional leaves it engaged, so without these resets has_join_channel would
  // still be true for the source.
  other.request_sender_.reset();
  other.response_receiver_.reset();
  other.state_ = ConnectionState::Closed;
}

EnvClient& EnvClient::operator=(EnvClient&& other) noexcept {
  // Without this check a self-move would go on to reset the client's own channel ends and mark it
  // Closed.
  if (this == &other) return *this;
  channel_ = std::move(other.channel_);
  limits_ = other.limits_;
  last_endpoint_timing_ = other.last_endpoint_timing_;
  address_ = std::move(other.address_);
  token_ = std::move(other.token_);
  request_sender_ = std::move(other.request_sender_);
  response_receiver_ = std::move(other.response_receiver_);
  request_counter_ = other.request_counter_;
  state_ = other.state_;
  // This frees the flag the destination had until now, so no guard may be holding the destination
  // at this point.
  busy_ = std::move(other.busy_);
  other.busy_ = std::make_unique<std::atomic<bool>>(false);
  other.request_sender_.reset();
  other.response_receiver_.reset();
  other.state_ = ConnectionState::Closed;
  return *this;
}

EnvClient::~EnvClient() {
  // The request side goes first, then the reply queue is closed before its receiver is dropped. A
  // client that never opened the Join stream, or was moved from, has neither.
  request_sender_.reset();
  if (response_receiver_) response_receiver_->close();
  response_receiver_.reset();
}

wire::EndpointTiming EnvClient::take_endpoint_timing() {
  // Reading and clearing in one step means a timing record is handed out once: a second call
  // without a new reply returns the empty record.
  return std::exchange(last_endpoint_timing_, wire::EndpointTiming{});
}

}  // namespace tavrel::env
