// Test support for the gRPC adaptors: a stub environment service whose
// answers each test sets, and a fixture running it behind a real server on
// 127.0.0.1 with a free port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/runtime.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_fixture.h"
#include "wire/grpc_server_options.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tavrel::wire::testing {

// Handshake answers with its settings; Shutdown echoes the reason into the
// response's message; Join echoes every request's id, sends the error item
// `join_error` for a request whose id is "fail", and ends its stream when
// the client closes its side.
template <class M>
class StubService final : public ServiceInterface<M> {
 public:
  using Base = ServiceInterface<M>;
  using typename Base::JoinStream;

  mutable std::atomic<int> admission_calls{0};
  std::atomic<int> handshake_calls{0};
  std::atomic<int> join_calls{0};
  std::atomic<int> shutdown_calls{0};

  // Settings, fixed before the calls.
  // Refuses every call before its first read when set.
  std::optional<GrpcStatus> admission_refusal;
  std::optional<GrpcStatus> handshake_error;
  std::optional<GrpcStatus> join_refusal;
  GrpcStatus join_error{GrpcCode::Aborted, "join failed on request", {}};
  GrpcMetadata response_metadata;
  // Carried back in the response (its size sets the reply size).
  std::string handshake_text = "hello";
  // Keep a copy of each Join's reply sender (so its stream never ends by
  // itself) in last_join_sender.
  bool keep_join_sender = false;

  // What the calls saw.
  std::mutex mutex;
  GrpcMetadata last_metadata;
  std::optional<typename M::HandshakeRequest> last_handshake;
  std::optional<typename M::ShutdownRequest> last_shutdown;
  std::optional<base::BoundedSender<typename Base::JoinStreamItem>> last_join_sender;

  GrpcResult<void> admit_call(const GrpcMetadata& metadata) const override {
    (void)metadata;
    ++admission_calls;
    if (admission_refusal) return std::unexpected(*admission_refusal);
    return {};
  }

  asio::awaitable<GrpcResult<GrpcResponse<typename M::HandshakeResponse>>> Handshake(
      GrpcRequest<typename M::HandshakeRequest> request) override {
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

  asio::awaitable<GrpcResult<GrpcResponse<JoinStream>>> Join(
      GrpcRequest<InboundStream<typename M::JoinRequest>> request) override {
    ++join_calls;
    {
      std::lock_guard lock(mutex);
      last_metadata = request.metadata;
    }
    if (join_refusal) co_return std::unexpected(*join_refusal);
    auto [sender, receiver] = base::make_bounded_channel<typename Base::JoinStreamItem>(64);
    if (keep_join_sender) {
      std::lock_guard lock(mutex);
      last_join_sender.emplace(sender);
    }
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo(std::move(request.message), std::move(sender), join_error), asio::detached);
    co_return GrpcResponse<JoinStream>{response_metadata, std::move(receiver)};
  }

  asio::awaitable<GrpcResult<GrpcResponse<typename M::ShutdownResponse>>> Shutdown(
      GrpcRequest<typename M::ShutdownRequest> request) override {
    ++shutdown_calls;
    {
      std::lock_guard lock(mutex);
      last_metadata = request.metadata;
      last_shutdown = request.message;
    }
    typename M::ShutdownResponse response;
    response.base.emplace();
    response.base->accepted = true;
    response.base->message = request.message.base ? request.message.base->reason : "";
    co_return GrpcResponse<typename M::ShutdownResponse>{response_metadata, std::move(response)};
  }

 private:
  static asio::awaitable<void> echo(InboundStream<typename M::JoinRequest> inbound,
                                    base::BoundedSender<typename Base::JoinStreamItem> replies,
                                    GrpcStatus error) {
    for (;;) {
      auto item = co_await inbound.next();
      if (!item || !*item) co_return;
      if ((*item)->request_id == "fail") {
        co_await replies.send(std::unexpected(error));
        co_return;
      }
      typename M::JoinResponse response;
      response.request_id = (*item)->request_id;
      if (!co_await replies.send(std::move(response))) co_return;
    }
  }
};

using StubEnv = StubService<EnvServiceMessages>;
using StubModel = StubService<ModelServiceMessages>;

// A runtime, a stub environment service behind a router and a server on a
// free port of 127.0.0.1. Tests may adjust `limits` and `options` and call
// start() again before the first call.
class ServiceFixture : public GrpcServerFixture {
 protected:
  ServiceFixture() : GrpcServerFixture({.name_prefix = "grpc-test", .worker_threads = 4, .blocking_threads = 2}) {}

  std::shared_ptr<StubEnv> env_ = std::make_shared<StubEnv>();
  std::shared_ptr<StubModel> model_ = std::make_shared<StubModel>();

  // (Re)starts the server with the env adaptor limited by `limits` and, when
  // `with_model`, the model adaptor beside it.
  void start(MessageLimits limits = MessageLimits::system(), GrpcServerOptions options = {},
             bool with_model = false) {
    stop_server();
    EnvServiceServer env(env_);
    if (limits.max_decoding) env.set_max_decoding_message_size(*limits.max_decoding);
    if (limits.max_encoding) env.set_max_encoding_message_size(*limits.max_encoding);
    if (with_model) {
      start_server_with(options, std::move(env), ModelServiceServer(model_));
    } else {
      start_server_with(options, std::move(env));
    }
  }

  void stop() { stop_server(); }

  std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = client_channel_arguments()) const {
    return grpc::CreateCustomChannel(host_port(), grpc::InsecureChannelCredentials(), args);
  }
};

}  // namespace tavrel::wire::testing
