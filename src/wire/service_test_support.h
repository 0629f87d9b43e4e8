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
// response's message; Join echoes every request's id (a request whose id is
// "twice" twice, the second reply's id "twice-again"), sends the error item
// `join_error` for a request whose id is "fail", and ends its stream when
// the client closes its side.
template <class M>
class StubService final : public ServiceInterface<M> {
 public:
  using Base = ServiceInterface<M>;
  using typename Base::JoinStream;
  using typename Base::JoinReplies;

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

  GrpcResult<void> admit_call(const GrpcMetadata& metadata) const override;
  asio::awaitable<GrpcResult<GrpcResponse<typename M::HandshakeResponse>>> Handshake(
      GrpcRequest<typename M::HandshakeRequest> request) override;
  asio::awaitable<GrpcResult<GrpcResponse<JoinReplies>>> Join(
      GrpcRequest<InboundStream<typename M::JoinRequest>> request) override;
  asio::awaitable<GrpcResult<GrpcResponse<typename M::ShutdownResponse>>> Shutdown(
      GrpcRequest<typename M::ShutdownRequest> request) override;

 private:
  static asio::awaitable<void> echo(InboundStream<typename M::JoinRequest> inbound,
                                    base::BoundedSender<typename Base::JoinStreamItem> replies,
                                    GrpcStatus error);
};

// Both instances are compiled once, in service_test_support.cc.
extern template class StubService<EnvServiceMessages>;
extern template class StubService<ModelServiceMessages>;

using StubEnv = StubService<EnvServiceMessages>;
using StubModel = StubService<ModelServiceMessages>;

// A runtime, a stub environment service behind a router and a server on a
// free port of 127.0.0.1. Tests may adjust `limits` and `options` and call
// start() again before the first call.
class ServiceFixture : public GrpcServerFixture {
 protected:
  ServiceFixture();

  std::shared_ptr<StubEnv> env_ = std::make_shared<StubEnv>();
  std::shared_ptr<StubModel> model_ = std::make_shared<StubModel>();

  // (Re)starts the server with the env adaptor limited by `limits` and, when
  // `with_model`, the model adaptor beside it.
  void start(MessageLimits limits = MessageLimits::system(), GrpcServerOptions options = {},
             bool with_model = false);

  void stop() { stop_server(); }

  std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = client_channel_arguments()) const;
};

}  // namespace tavrel::wire::testing
