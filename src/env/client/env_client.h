// EnvClient: the client side of one connection to an environment server
// (tavrel.env.v1.EnvService): its channel, endpoint texts, token, Join
// channel ends, request counter, latest reply timing and ConnectionState.
//
// Built connected by EnvClient::connect; the handshake is
// EnvClient::handshake. The state is private: the Join stream, round trip
// and typed requests (client/internal/) reach it through EnvClientState.
//
// Ownership and threads: one owner; not copyable. The client takes no locks:
// every operation needs exclusive use of it for its whole run, which keeps
// two requests from sharing the Join stream. Overlapping operations are a
// caller's bug that would corrupt the request pairing, so an operation that
// finds another one in progress aborts the process with a message instead
// of racing (EnvClientUse). The channel's background work runs on gRPC's own
// threads; the operations are coroutines on the caller's executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <grpcpp/channel.h>

#include "base/bounded_channel.h"
#include "env/client/connection_state.h"
#include "wire/endpoint_timing.h"
#include "env/client/internal/env_handshake.h"
#include "wire/client_channel.h"
#include "wire/env_pb.h"
#include "wire/grpc_client_call.h"
#include "wire/message_limits.h"
#include "wire/service_interfaces.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The two ends of an open Join call as the client holds them: requests are
// written by the requesting coroutine itself, replies come through the
// response pump's queue.
using JoinRequestSender = wire::RequestWriter<wire::env_pb::JoinRequest>;
using JoinReplyItem = wire::JoinStreamItem<wire::env_pb::JoinResponse>;
using JoinReplyReceiver = base::BoundedReceiver<JoinReplyItem>;

class EnvClient;

// Exclusive use of one EnvClient for the lifetime of the guard. Claiming a
// client already in use aborts with "EnvClient used by two operations at
// once (address {address})": a concurrent caller would otherwise interleave
// requests on one stream.
class EnvClientUse {
 public:
  explicit EnvClientUse(EnvClient& client);
  ~EnvClientUse();
  EnvClientUse(const EnvClientUse&) = delete;
  EnvClientUse& operator=(const EnvClientUse&) = delete;

 private:
  std::atomic<bool>* busy_;
};

class EnvClient {
 public:
  // Connects to the environment server at `address` over one channel of
  // wire::connect_session_channel (its settings and failures); `token` is
  // stored unchanged and not examined. Emits no log records.
  static asio::awaitable<std::expected<EnvClient, wire::WireError>> connect(
      std::string address, std::string token, wire::ChannelTimings timings = wire::ChannelTimings::system());

  // A client in Connected over `channel` (already connected), with the
  // system message limits, no Join channel, counter 0 and empty timing.
  EnvClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token);

  EnvClient(const EnvClient&) = delete;
  EnvClient& operator=(const EnvClient&) = delete;
  // Moving a client that is in use is a caller's bug like any other overlap.
  EnvClient(EnvClient&& other) noexcept;
  EnvClient& operator=(EnvClient&& other) noexcept;
  // Releases the Join channel as close_env_channel's first two steps do:
  // the request side of the call ends after the queued requests, queued
  // replies are discarded. A response pump still running owns its own end
  // of the reply queue and stops by itself.
  ~EnvClient();

  // The Handshake call (env_handshake.h). Requires Connected, else the
  // Client case NotConnected and nothing is sent. Success moves the client
  // to Handshaked; any failure leaves it Connected and unchanged, so it may
  // be retried. Runs in the span tavrel.grpc.client.handshake (INFO, target
  // tavrel_grpc::env::client, field address); writes no events.
  asio::awaitable<std::expected<EnvHandshakeResult, wire::WireError>> handshake();

  // The Join requests (env_requests.cc). Each takes exclusive use of the
  // client for its whole run. Reset, step and render need Handshaked (else
  // Client NotHandshaked / NotConnected, nothing sent, no id taken), open
  // the Join stream when needed, take the next request id, run the round
  // trip, replace the timing record from the reply and accept only their
  // own reply kind. Abandoning one (asio cancellation, e.g. a race against a
  // timer) after the send leaves its reply to be dropped as stale by the
  // next round trip.
  asio::awaitable<std::expected<wire::env_pb::ResetResponse, wire::WireError>> reset(wire::env_pb::ResetRequest request);
  asio::awaitable<std::expected<wire::env_pb::StepResponse, wire::WireError>> step(wire::env_pb::StepRequest request);
  asio::awaitable<std::expected<wire::env_pb::RenderResponse, wire::WireError>> render(
      wire::env_pb::RenderRequest request);
  // Sends the close request ("client close") only when the Join stream is
  // open; the client is Closed after any reply, and stays Handshaked when
  // the round trip itself fails.
  asio::awaitable<std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError>> close();
  // The unary Shutdown call with the client's token; refused only when
  // Closed. An accepted reply closes the Join channel and the client.
  asio::awaitable<std::expected<wire::core_pb::ShutdownResponse, wire::WireError>> shutdown(std::string reason);

  // Closes the client here without a word to the server: the Join channel
  // is released as on close and the client becomes Closed. Takes exclusive
  // use of the client.
  void close_detached();

  // Sends `request` (request_id already set) on the open Join stream and
  // returns the reply carrying the same id, dropping stale replies with a
  // WARN. Does not look at the state or the reply's kind (env_join_roundtrip.cc).
  asio::awaitable<std::expected<wire::env_pb::JoinResponse, wire::WireError>> join_roundtrip(
      wire::env_pb::JoinRequest request);

  ConnectionState state() const { return state_; }

  // "tcp://host:port", or the caller's text when it used the http scheme.
  const std::string& address() const { return address_; }
  // The endpoint token, unchanged; empty means none.
  const std::string& token() const { return token_; }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const wire::MessageLimits& limits() const { return limits_; }

  // Whether the Join channel is open (both halves present).
  bool has_join_channel() const { return request_sender_.has_value() && response_receiver_.has_value(); }

  // The number of the last request id handed out.
  std::uint64_t request_counter() const { return request_counter_; }

  const wire::EndpointTiming& last_endpoint_timing() const { return last_endpoint_timing_; }
  // The latest timing, leaving the empty record behind.
  wire::EndpointTiming take_endpoint_timing();

 private:
  friend class EnvClientUse;
  // The client's own units (client/internal/) keep the invariants of the
  // state below; nothing else writes it.
  friend struct EnvClientState;

  std::shared_ptr<grpc::Channel> channel_;
  wire::MessageLimits limits_ = wire::MessageLimits::system();
  wire::EndpointTiming last_endpoint_timing_;
  std::string address_;
  std::string token_;
  std::optional<JoinRequestSender> request_sender_;
  std::optional<JoinReplyReceiver> response_receiver_;
  std::uint64_t request_counter_ = 0;
  ConnectionState state_ = ConnectionState::Connected;
  // Heap-held so a moved client keeps a stable flag for a guard in flight.
  std::unique_ptr<std::atomic<bool>> busy_ = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace tavrel::env
