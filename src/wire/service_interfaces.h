// The two gRPC services of the system as interfaces that their
// implementations fulfil: `EnvService` (tavrel.env.v1.EnvService) and
// `ModelService` (tavrel.model.v1.ModelService), each three asynchronous
// operations in schema order: Handshake, Join, Shutdown.
//
// Both are one template over a message trait that names the service, its
// method paths and its package's message types, so the server adaptor and
// the client calls are written once.
//
// Threads: an implementation is shared by reference among all calls of a
// server; any number of operations may be in progress at once, on any
// executor threads, so it must be safe for that.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <variant>

#include <asio.hpp>

#include "base/bounded_channel.h"
#include "wire/env_pb.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"
#include "wire/join_reply_writer.h"
#include "wire/model_pb.h"

namespace tavrel::wire {

struct EnvServiceMessages {
  static constexpr std::string_view kServiceName = "tavrel.env.v1.EnvService";
  static constexpr std::string_view kHandshakePath = "/tavrel.env.v1.EnvService/Handshake";
  static constexpr std::string_view kJoinPath = "/tavrel.env.v1.EnvService/Join";
  static constexpr std::string_view kShutdownPath = "/tavrel.env.v1.EnvService/Shutdown";
  using HandshakeRequest = env_pb::HandshakeRequest;
  using HandshakeResponse = env_pb::HandshakeResponse;
  using JoinRequest = env_pb::JoinRequest;
  using JoinResponse = env_pb::JoinResponse;
  using ShutdownRequest = env_pb::ShutdownRequest;
  using ShutdownResponse = env_pb::ShutdownResponse;
};

struct ModelServiceMessages {
  static constexpr std::string_view kServiceName = "tavrel.model.v1.ModelService";
  static constexpr std::string_view kHandshakePath = "/tavrel.model.v1.ModelService/Handshake";
  static constexpr std::string_view kJoinPath = "/tavrel.model.v1.ModelService/Join";
  static constexpr std::string_view kShutdownPath = "/tavrel.model.v1.ModelService/Shutdown";
  using HandshakeRequest = model_pb::HandshakeRequest;
  using HandshakeResponse = model_pb::HandshakeResponse;
  using JoinRequest = model_pb::JoinRequest;
  using JoinResponse = model_pb::JoinResponse;
  using ShutdownRequest = model_pb::ShutdownRequest;
  using ShutdownResponse = model_pb::ShutdownResponse;
};

// One item of a Join reply stream: a reply, or the status that ends the call.
template <class JoinResponse>
using JoinStreamItem = std::expected<JoinResponse, GrpcStatus>;

// The outbound stream of a Join call: the receiving end of a bounded channel
// that the implementation fills from its own tasks. The adaptor drains it in
// order until it ends (status OK) or yields an error item (that status); when
// the client goes away the adaptor drops it, so the implementation's further
// sends fail.
template <class JoinResponse>
using JoinStream = base::BoundedReceiver<JoinStreamItem<JoinResponse>>;

// The start of a Join stream whose replies the implementation writes
// itself: called once the response headers are out, on the call's strand,
// with the call's writer, it starts what answers the stream and returns at
// once. Each reply is encoded and handed to gRPC by the coroutine that
// writes it; the stream ends (status OK) when the last copy of the writer
// is gone, after its writes. A start dropped uncalled (the headers could
// not go out) starts nothing.
template <class JoinResponse>
using JoinWriterStart = std::move_only_function<void(JoinReplyWriter<JoinResponse>)>;

// What an admitted Join hands the adaptor: a stream to drain, or a start
// for replies the implementation writes.
template <class JoinResponse>
using JoinReplies = std::variant<JoinStream<JoinResponse>, JoinWriterStart<JoinResponse>>;

template <class M>
class ServiceInterface {
 public:
  using Messages = M;
  using JoinStream = wire::JoinStream<typename M::JoinResponse>;
  using JoinStreamItem = wire::JoinStreamItem<typename M::JoinResponse>;
  using JoinReplyWriter = wire::JoinReplyWriter<typename M::JoinResponse>;
  using JoinWriterStart = wire::JoinWriterStart<typename M::JoinResponse>;
  using JoinReplies = wire::JoinReplies<typename M::JoinResponse>;

  virtual ~ServiceInterface() = default;

  // Judged on every call, with the call's metadata, before the adaptor
  // reads any request message: a status refuses the call at once, so the
  // body of a call that would be refused anyway (a missing or wrong token)
  // is never taken in. The default admits every call. The operations below
  // still make their own checks in their own order.
  virtual GrpcResult<void> admit_call(const GrpcMetadata& metadata) const {
    (void)metadata;
    return {};
  }

  // One HandshakeRequest with the call's metadata; a response or an error
  // status, sent to the client unchanged.
  virtual asio::awaitable<GrpcResult<GrpcResponse<typename M::HandshakeResponse>>> Handshake(
      GrpcRequest<typename M::HandshakeRequest> request) = 0;

  // The inbound JoinRequest stream with the call's metadata. An error status
  // refuses the stream (the client sees it at open, before any reply); a
  // response admits it, its metadata going out at once as the response
  // headers, and its replies following in the order they are written.
  virtual asio::awaitable<GrpcResult<GrpcResponse<JoinReplies>>> Join(
      GrpcRequest<InboundStream<typename M::JoinRequest>> request) = 0;

  virtual asio::awaitable<GrpcResult<GrpcResponse<typename M::ShutdownResponse>>> Shutdown(
      GrpcRequest<typename M::ShutdownRequest> request) = 0;
};

using EnvService = ServiceInterface<EnvServiceMessages>;
using ModelService = ServiceInterface<ModelServiceMessages>;

}  // namespace tavrel::wire
