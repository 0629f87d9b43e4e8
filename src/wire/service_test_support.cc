/*
 * Implements the stub handlers for both message sets and the fixture that puts them behind a
 * server. Handlers first bump an atomic counter, then record what they received under the stub's
 * mutex, and only then apply the configured error or build a reply, so refused calls leave their
 * trace too. Join differs from the unary calls: it returns the receiving end of a channel at once,
 * while a separately spawned coroutine fills it from the inbound stream.
 */
#include "wire/service_test_support.h"

#include <memory>
#include <mutex>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace tavrel::wire::testing {

template <class M>
GrpcResult<void> StubService<M>::admit_call(const GrpcMetadata& metadata) const {
  (void)metadata;
  // Counted before the refusal check, so refused calls are included; the counter is mutable
  // because this method is const.
  ++admission_calls;
  if (admission_refusal) return std::unexpected(*admission_refusal);
  return {};
}

template <class M>
asio::awaitable<GrpcResult<GrpcResponse<typename M::HandshakeResponse>>> StubService<M>::Handshake(
    GrpcRequest<typename M::HandshakeRequest> request) {
  ++handshake_calls;
  {
    std::lock_guard lock(mutex);
    last_metadata = request.metadata;
    last_handshake = request.message;
  }
  if (handshake_error) co_return std::unexpected(*handshake_error);
  typename M::HandshakeResponse response;
  response.base.emplace();
  response.base->compatible = true;
  response.base->error_message = handshake_text;
  co_return GrpcResponse<typename M::HandshakeResponse>{response_metadata, std::move(response)};
}

template <class M>
asio::awaitable<GrpcResult<GrpcResponse<typename StubService<M>::JoinReplies>>> StubService<M>::Join(
    GrpcRequest<InboundStream<typename M::JoinRequest>> request) {
  ++join_calls;
  {
    std::lock_guard lock(mutex);
    last_metadata = request.metadata;
  }
  if (join_refusal) co_return std::unexpected(*join_refusal);
  auto [sender, receiver] = base::make_bounded_channel<typename Base::JoinStreamItem>(64);
  // The copy has to be taken here, since the spawn below moves the sender away.
  if (keep_join_sender) {
    std::lock_guard lock(mutex);
    last_join_sender.emplace(sender);
  }
  auto executor = co_await asio::this_coro::executor;
  // Detached so that the response can go back before any request is read. The coroutine is static
  // and takes its arguments by value, so it holds no reference to the stub or to this frame.
  asio::co_spawn(executor, echo(std::move(request.message), std::move(sender), join_error), asio::detached);
  co_return GrpcResponse<JoinReplies>{response_metadata, std::move(receiver)};
}

template <class M>
asio::awaitable<GrpcResult<GrpcResponse<typename M::ShutdownResponse>>> StubService<M>::Shutdown(
    GrpcRequest<typename M::ShutdownRequest> request) {
  ++shutdown_calls;
  {
    std::lock_guard lock(mutex);
    last_metadata = request.metadata;
    last_shutdown = request.message;
  }
  typename M::ShutdownResponse response;
  response.base.emplace();
  response.base->accepted = true;
  // A request without a base is answered with an empty message.
  response.base->message = request.message.base ? request.message.base->reason : "";
  co_return GrpcResponse<typename M::ShutdownResponse>{response_metadata, std::move(response)};
}

template <class M>
asio::awaitable<void> StubService<M>::echo(InboundStream<typename M::JoinRequest> inbound,
                                           base::BoundedSender<typename Base::JoinStreamItem> replies,
                                           GrpcStatus error) {
  for (;;) {
    auto item = co_await inbound.next();
    // A failed read and the end of the stream both finish here without an error item; returning
    // drops this coroutine's sender.
    if (!item || !*item) co_return;
    if ((*item)->request_id == "fail") {
      co_await replies.send(std::unexpected(error));
      co_return;
    }
    typename M::JoinResponse response;
    response.request_id = (*item)->request_id;
    // Sent as a copy because the response is used again below: "twice" yields the replies "twice"
    // and "twice-again".
    if (!co_await replies.send(response)) co_return;
    if (response.request_id == "twice") {
      response.request_id = "twice-again";
      if (!co_await replies.send(std::move(response))) co_return;
    }
  }
}

// The member templates are defined only in this source file, so each message set needs its
// instantiation here.
template class StubService<EnvServiceMessages>;
template class StubService<ModelServiceMessages>;

ServiceFixture::ServiceFixture()
    : GrpcServerFixture({.name_prefix = "grpc-test", .worker_threads = 4, .blocking_threads = 2}) {}

void ServiceFixture::start(MessageLimits limits, GrpcServerOptions options, bool with_model) {
  stop_server();
  EnvServiceServer env(env_);
  // An unset limit leaves the adaptor's own setting; the model adaptor gets neither limit.
  if (limits.max_decoding) env.set_max_decoding_message_size(*limits.max_decoding);
  if (limits.max_encoding) env.set_max_encoding_message_size(*limits.max_encoding);
  if (with_model) {
    start_server_with(options, std::move(env), ModelServiceServer(model_));
  } else {
    start_server_with(options, std::move(env));
  }
}

std::shared_ptr<grpc::Channel> ServiceFixture::channel(grpc::ChannelArguments args) const {
  return grpc::CreateCustomChannel(host_port(), grpc::InsecureChannelCredentials(), args);
}

}  // namespace tavrel::wire::testing
