// ModelClient: the client of one model server (tavrel.model.v1.ModelService):
// its channel, endpoint text, token, the peer's handshake data, the Join
// request queue, the pending-request map shared with the stream's response
// pump, the fallback request counter, the latest reply timing and the
// connection state.
//
//   auto client = co_await model_client_connect("127.0.0.1:50051", "");
//   co_await client->handshake();   // also opens the Join stream
//   auto reply = co_await client->predict(std::move(request));
//
// Several requests may be outstanding on the one Join stream; each carries a
// request id that the server echoes, and the pump hands every reply to the
// request waiting under its id (model_join_stream.h). When the reply stream
// ends or fails, every waiting request fails, and so does every request
// registered after that.
//
// Ownership and threads: one owner; movable, not copyable. Round trips and
// the typed requests may run concurrently from any executor thread, sharing
// the client by reference; handshake needs exclusive use. The pump task
// holds its own reference to the pending map, so it may outlive the client.
// Destroying the client, or disconnect(), drops the request queue's sender,
// which ends the request side of the Join call; the pump then ends when the
// server ends the reply side.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>
#include <grpcpp/channel.h>

#include "base/bounded_channel.h"
#include "base/oneshot.h"
#include "wire/client_channel.h"
#include "wire/core_pb.h"
#include "wire/endpoint_timing.h"
#include "wire/grpc_status.h"
#include "wire/model_pb.h"
#include "wire/wire_error.h"

namespace tavrel::model {

// Where a model client is: the channel is up (Connected), or the handshake
// is done and the Join stream open (Handshaked). The request operations
// need Handshaked.
enum class ModelConnectionState : std::uint8_t {
  Connected = 0,
  Handshaked = 1,
};

// Capacity of the Join request queue.
inline constexpr std::size_t kModelJoinQueueCapacity = 32;

// What a reply slot receives: the reply routed to its id, or the status
// that ended the stream.
using ModelReplyItem = std::expected<wire::model_pb::JoinResponse, wire::GrpcStatus>;
using ModelReplySender = base::OneshotSender<ModelReplyItem>;

// The requests waiting for their replies, shared by the client and the pump
// of its Join stream. The mutex is held for one lookup, insert, removal or
// whole-map take at a time, never across a wait or a slot completion.
// `closed` is set when the pump stops failing everyone: from then on no
// request may register, so none is left waiting for a reply that nobody
// will route.
struct PendingModelRequests {
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<std::string, ModelReplySender> slots;
};

class ModelClient {
 public:
  // A client in Connected over `channel` (already connected): no Join
  // stream, empty peer data, counter 0, the empty timing record.
  ModelClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token);

  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;
  // A moved-from client is Connected without a Join stream, so a request on
  // it fails as on a client never handshaked. Moving a client while one of
  // its operations runs is a caller's bug.
  ModelClient(ModelClient&& other) noexcept;
  ModelClient& operator=(ModelClient&& other) noexcept;
  ~ModelClient() = default;

  // The Handshake call with this process's base for "tavrel-model", then
  // open_model_join_stream. Requires Connected (else the Client case
  // NotConnected, nothing sent). Failures: "invalid token" before any call,
  // the call's status through status_to_transport_error, HandshakeFailed
  // "handshake response missing base" or the server's error_message
  // (empty when none) when it is not compatible. The peer's editions and
  // capabilities are stored before the Join stream opens; the state becomes
  // Handshaked only once it is open. Writes no events. Exclusive use.
  asio::awaitable<std::expected<void, wire::WireError>> handshake();

  // The typed requests. Each checks the state (Handshaked, else
  // "handshake not completed" for Connected), then its context (resolve
  // and release: present, else "resolve_adapter missing adapter context" /
  // "release_adapter missing adapter context"; then check_adapter_context;
  // predict: validate_predict_request_client), then takes the request id
  // (request_id_or_next) and makes the round trip. A reply first replaces
  // last_timing, whatever its kind; then the expected kind yields its body,
  // an error reply the Model case (model_error_from_proto) and any other
  // kind "unexpected message: expected {Name}, got {kind}". Nothing is sent
  // when a check fails.
  asio::awaitable<std::expected<wire::model_pb::ResolveAdapterResponse, wire::WireError>> resolve_adapter(
      wire::model_pb::ResolveAdapterRequest request);
  asio::awaitable<std::expected<wire::model_pb::PredictResponse, wire::WireError>> predict(
      wire::model_pb::PredictRequest request);
  asio::awaitable<std::expected<wire::model_pb::ReleaseAdapterResponse, wire::WireError>> release_adapter(
      wire::model_pb::ReleaseAdapterRequest request);

  // Lets go of the connection: the Join request queue goes, so the request
  // side of the call ends and the server ends the stream once it has
  // answered what it read (the pump then fails whatever still waits), and
  // the channel goes once that call is over. The client is left Connected
  // without a channel: its requests fail "handshake not completed" and a
  // handshake fails NotConnected. Exclusive use, like handshake.
  void disconnect();

  ModelConnectionState state() const { return state_; }
  // "tcp://host:port", whatever scheme the caller wrote.
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // The editions and capabilities the server declared in its handshake.
  const std::vector<std::string>& peer_editions() const { return peer_editions_; }
  const wire::core_pb::StringMap& peer_capabilities() const { return peer_capabilities_; }
  // A copy of peer_editions, for the edition negotiation.
  std::vector<std::string> clone_handshake_base() const { return peer_editions_; }

  // The timing record of the latest reply a typed request received
  // (wire::EndpointTiming: endpoint_total_ns, held_state_bytes and
  // held_episodes keep their presence, lane_skew_ns and group_size are
  // always absent, the other durations and in_flight are 0 when absent).
  wire::EndpointTiming last_timing() const;

  const std::shared_ptr<PendingModelRequests>& pending() const { return pending_; }
  // Whether the Join request queue is installed.
  bool has_join_stream() const { return join_tx_.has_value(); }

 private:
  // The client's own units (model/client/internal/) keep the invariants of
  // the state below; nothing else writes it.
  friend struct ModelClientState;

  void reset_moved_from();

  struct TimingSlot {
    mutable std::mutex mutex;
    wire::EndpointTiming timing;
  };

  std::shared_ptr<grpc::Channel> channel_;
  std::string address_;
  std::string token_;
  std::vector<std::string> peer_editions_;
  wire::core_pb::StringMap peer_capabilities_;
  std::shared_ptr<PendingModelRequests> pending_ = std::make_shared<PendingModelRequests>();
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<base::BoundedSender<wire::model_pb::JoinRequest>> join_tx_;
  ModelConnectionState state_ = ModelConnectionState::Connected;
  // Heap-held so the client stays movable.
  std::unique_ptr<TimingSlot> last_timing_ = std::make_unique<TimingSlot>();
};

// Opens the channel to the model server at `address`: parse_model_endpoint
// (its refusal returned unchanged, before any attempt), then one eagerly
// connected channel of wire::connect_session_channel (10 s connect time-out,
// TCP keep-alive 60 s, 30 s / 10 s pings also while idle, 256 MiB both
// ways); a failure to connect is Transport ConnectFailed. The client keeps
// the "tcp://host:port" text and `token` unchanged. Emits no log records.
asio::awaitable<std::expected<ModelClient, wire::WireError>> model_client_connect(
    std::string address, std::string token, wire::ChannelTimings timings = wire::ChannelTimings::system());

// The timing record of one model Join reply, as last_timing describes it.
wire::EndpointTiming model_reply_timing(const wire::model_pb::JoinResponse& reply);

}  // namespace tavrel::model
