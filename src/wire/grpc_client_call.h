// The client calls of the two services: one unary call (Handshake,
// Shutdown) and one bidirectional call (Join), written once over the message
// types and used with the paths of service_interfaces.h, e.g.
//   unary_call<env_pb::HandshakeResponse>(channel, EnvServiceMessages::kHandshakePath, request)
//
// Requests go uncompressed with the project's codec under the limits given
// (the system's 256 MiB both ways by default). A call whose channel cannot
// connect fails with status 2 "Service was not ready: {error}"; a unary reply
// without a message with 13 "Missing response message.". The callers add the
// `authorization` entry to the metadata themselves.
//
// Threads: call from a coroutine on any executor; the Join stream's writer
// runs on the caller's executor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>
#include "base/task_strand.h"
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/bounded_channel.h"
#include "wire/client_call.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"
#include "wire/message_limits.h"
#include "wire/proto_message.h"

namespace tavrel::wire {

// Channel arguments every client channel of the system starts from: gRPC
// core's limits at core_message_limit of `limits` (the calls check the
// limits themselves) and no compression.
grpc::ChannelArguments client_channel_arguments(const MessageLimits& limits = MessageLimits::system());

namespace client_internal {

// The first metadata entry gRPC C++ could not send, if any.
std::optional<std::string> unsendable_key(const GrpcMetadata& metadata);

class ClientCallSource final : public MessageSource {
 public:
  ClientCallSource(std::shared_ptr<ClientCallHandle> call, std::size_t limit)
      : call_(std::move(call)), limit_(limit) {}
  asio::awaitable<RawInboundItem> next() override { return (*call_)->read(limit_); }

 private:
  std::shared_ptr<ClientCallHandle> call_;
  std::size_t limit_;
};

// Writes every request of `outbound` in order, then closes the sending side.
// Stops when the call is over; a request over the limit cancels the call
// with the encoded-length status.
//
// A write's outcome is awaited only when the next request (or the end) is
// in hand: by then it has usually arrived, so the pump sleeps once per
// request, not once for the request and again for its write.
template <class Req>
asio::awaitable<void> pump_requests(std::shared_ptr<ClientCall> call, base::BoundedReceiver<Req> outbound,
                                    MessageLimits limits) {
  std::optional<base::OneshotReceiver<bool>> writing;
  for (;;) {
    auto next = co_await outbound.recv_until(call->ended());
    if (next.index() == 1) co_return;
    if (writing) {
      auto written = co_await writing->recv();
      writing.reset();
      if (!written || !*written) co_return;
    }
    auto request = std::get<0>(std::move(next));
    if (!request) {
      co_await call->writes_done();
      co_return;
    }
    auto buffer = message_buffer_within(*request, limits);
    if (!buffer) {
      call->cancel(std::move(buffer.error()));
      co_return;
    }
    writing = call->start_write(std::move(*buffer));
    if (!writing) co_return;
  }
}

}  // namespace client_internal

// The sending side of a bidirectional call written by its caller's own
// coroutine: write() encodes the request and starts it on gRPC at once, so
// no task stands between the caller and the call. The outcome of a write
// is awaited by the next write (or the close), by when it has usually
// arrived. The state lives outside any caller's frame: a caller abandoned
// while it waits for the previous outcome leaves that outcome for the next
// write, and nothing of its own request sent.
//
// Threads: one write at a time (the owner's exclusive use); moves and
// close from any thread between writes.
template <class Req>
class RequestWriter {
 public:
  RequestWriter(std::shared_ptr<ClientCall> call, MessageLimits limits, asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(call), limits, std::move(executor))) {}
  RequestWriter(RequestWriter&& other) noexcept = default;
  RequestWriter& operator=(RequestWriter&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  RequestWriter(const RequestWriter&) = delete;
  RequestWriter& operator=(const RequestWriter&) = delete;
  ~RequestWriter() { close(); }

  // Sends `request`: true once it is handed to gRPC; false when the call is
  // over, the sending side closed, or an earlier write failed. A request
  // over the encoding limit cancels the call with the encoded-length status
  // (the reader then sees that status) and counts as handed over, as it
  // would had it been queued for a writer task.
  asio::awaitable<bool> write(const Req& request) {
    auto state = state_;
    if (!state || state->closed || state->failed) co_return false;
    if (state->writing) {
      auto outcome = co_await state->writing->recv();
      state->writing.reset();
      if (!outcome || !*outcome) {
        state->failed = true;
        co_return false;
      }
    }
    if (state->call->ended().is_triggered()) {
      state->failed = true;
      co_return false;
    }
    auto buffer = message_buffer_within(request, state->limits);
    if (!buffer) {
      state->failed = true;
      state->call->cancel(std::move(buffer.error()));
      co_return true;
    }
    state->writing = state->call->start_write(std::move(*buffer));
    if (!state->writing) {
      state->failed = true;
      co_return false;
    }
    co_return true;
  }

  // Ends the sending side after the write in flight; later writes fail.
  // Idempotent, never waits: a write still in flight is finished by a small
  // task of its own before the close goes out.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    if (state->closed) return;
    state->closed = true;
    if (state->failed) return;
    if (state->writing) {
      auto outcome = state->writing->try_recv();
      if (!outcome) {
        asio::co_spawn(base::task_strand(state->executor), close_after_write(state), asio::detached);
        return;
      }
      state->writing.reset();
      if (!*outcome || !**outcome) return;
    }
    (void)state->call->start_writes_done();
  }

 private:
  struct State {
    State(std::shared_ptr<ClientCall> c, MessageLimits l, asio::any_io_executor e)
        : call(std::move(c)), limits(l), executor(std::move(e)) {}
    std::shared_ptr<ClientCall> call;
    MessageLimits limits;
    asio::any_io_executor executor;
    std::optional<base::OneshotReceiver<bool>> writing;  // the outcome of the write in flight
    bool closed = false;
    bool failed = false;
  };

  static asio::awaitable<void> close_after_write(std::shared_ptr<State> state) {
    auto outcome = co_await state->writing->recv();
    state->writing.reset();
    if (!outcome || !*outcome) co_return;
    (void)co_await state->call->writes_done();
  }

  std::shared_ptr<State> state_;  // null once closed or moved from
};

// Both ends of an open bidirectional call whose requests its caller writes.
template <class Resp, class Req>
struct BidiCallEnds {
  InboundStream<Resp> replies;
  RequestWriter<Req> requests;
};

// One unary call: sends `request`, returns the reply's headers and its first
// message (further messages are read and dropped) or the call's status.
template <class Resp, class Req>
asio::awaitable<GrpcResult<GrpcResponse<Resp>>> unary_call(std::shared_ptr<grpc::Channel> channel,
                                                           std::string_view path, GrpcRequest<Req> request,
                                                           MessageLimits limits = MessageLimits::system()) {
  if (auto key = client_internal::unsendable_key(request.metadata)) {
    co_return std::unexpected(unsendable_metadata_status(*key));
  }
  auto buffer = message_buffer_within(request.message, limits);
  if (!buffer) co_return std::unexpected(std::move(buffer.error()));
  auto handle = std::make_shared<ClientCallHandle>(ClientCall::start(channel, std::string(path), request.metadata));
  co_await (*handle)->write(std::move(*buffer));
  co_await (*handle)->writes_done();
  InboundStream<Resp> replies(std::make_shared<client_internal::ClientCallSource>(handle, limits.decoding_limit()));
  std::optional<Resp> reply;
  for (;;) {
    auto item = co_await replies.next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    if (!reply) reply = std::move(**item);
  }
  if (!reply) co_return std::unexpected(missing_response_message_status());
  co_return GrpcResponse<Resp>{(*handle)->server_initial_metadata(), std::move(*reply)};
}

// Opens a bidirectional call: the requests of `outbound` are sent in order
// (its end closes the sending side) and the reply stream is returned once
// the server has admitted the call with its headers. A call the server
// refuses fails here with the server's status. Dropping the returned stream
// cancels the call.
template <class Resp, class Req>
asio::awaitable<GrpcResult<GrpcResponse<InboundStream<Resp>>>> bidi_call(
    std::shared_ptr<grpc::Channel> channel, std::string_view path, GrpcMetadata metadata,
    base::BoundedReceiver<Req> outbound, MessageLimits limits = MessageLimits::system()) {
  if (auto key = client_internal::unsendable_key(metadata)) {
    co_return std::unexpected(unsendable_metadata_status(*key));
  }
  auto call = ClientCall::start(channel, std::string(path), metadata);
  auto handle = std::make_shared<ClientCallHandle>(call);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(base::task_strand(executor), client_internal::pump_requests<Req>(call, std::move(outbound), limits),
                 asio::detached);
  bool admitted = co_await call->initial_metadata();
  InboundStream<Resp> replies(std::make_shared<client_internal::ClientCallSource>(handle, limits.decoding_limit()));
  if (!admitted) {
    GrpcStatus status = co_await call->finish();
    if (!status.ok()) co_return std::unexpected(std::move(status));
    // A trailers-only OK: an admitted stream that is already over.
    co_return GrpcResponse<InboundStream<Resp>>{{}, std::move(replies)};
  }
  co_return GrpcResponse<InboundStream<Resp>>{call->server_initial_metadata(), std::move(replies)};
}

// bidi_call with the requests written by the caller (RequestWriter)
// instead of drained from a channel by a task: the call is open, and its
// reply stream returned, once the server has admitted it with its headers;
// a refusal fails here with the server's status. Dropping the reply stream
// cancels the call; dropping the writer ends the sending side.
template <class Resp, class Req>
asio::awaitable<GrpcResult<GrpcResponse<BidiCallEnds<Resp, Req>>>> open_bidi_call(
    std::shared_ptr<grpc::Channel> channel, std::string_view path, GrpcMetadata metadata,
    MessageLimits limits = MessageLimits::system()) {
  using Opened = GrpcResponse<BidiCallEnds<Resp, Req>>;
  if (auto key = client_internal::unsendable_key(metadata)) {
    co_return std::unexpected(unsendable_metadata_status(*key));
  }
  auto call = ClientCall::start(channel, std::string(path), metadata);
  auto handle = std::make_shared<ClientCallHandle>(call);
  auto executor = co_await asio::this_coro::executor;
  bool admitted = co_await call->initial_metadata();
  InboundStream<Resp> replies(std::make_shared<client_internal::ClientCallSource>(handle, limits.decoding_limit()));
  RequestWriter<Req> requests(call, limits, std::move(executor));
  if (!admitted) {
    GrpcStatus status = co_await call->finish();
    if (!status.ok()) co_return std::unexpected(std::move(status));
    // A trailers-only OK: an admitted stream that is already over.
    co_return Opened{{}, BidiCallEnds<Resp, Req>{std::move(replies), std::move(requests)}};
  }
  co_return Opened{call->server_initial_metadata(), BidiCallEnds<Resp, Req>{std::move(replies), std::move(requests)}};
}

}  // namespace tavrel::wire
