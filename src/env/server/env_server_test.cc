// The server's front door: the port is bound and answered before serving,
// serving ends on a remote Shutdown and drains (a call opened after it is
// Unavailable), a taken port fails the bind, and a server that is never
// served is stopped.
#include "env/server/env_server.h"

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_fixture.h"
#include "wire/handshake.h"
#include "wire/loopback_socket_testing.h"
#include "wire/proto_message.h"
#include "wire/raw_http2_call_testing.h"

namespace tavrel::env {
namespace env_server_test {

namespace env_pb = wire::env_pb;

class EnvServerTest : public wire::testing::GrpcServerFixture {
 protected:
  EnvServerTest()
      : wire::testing::GrpcServerFixture({.name_prefix = "envsrv-test", .worker_threads = 2, .blocking_threads = 1}) {}

  static EnvServerSpec spec_at(std::string address, bool allow_remote_shutdown = false) {
    EnvServerSpec spec;
    spec.backend = std::make_unique<testing::FakeVectorEnv>(2, spaces::testing::discrete_record(2),
                                                            spaces::testing::discrete_record(2),
                                                            spaces::ValueTree::discrete(0));
    spec.contract.id = "front-door";
    spec.contract.observation_space = spaces::testing::discrete_record(2);
    spec.contract.action_space = spaces::testing::discrete_record(2);
    spec.contract.num_envs = 2;
    spec.address = std::move(address);
    spec.options.allow_remote_shutdown = allow_remote_shutdown;
    spec.validation_policy = spaces::ValidationPolicy::Warn;
    return spec;
  }

  std::shared_ptr<grpc::Channel> channel_to(int port) {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                     wire::client_channel_arguments());
  }

  wire::GrpcResult<wire::GrpcResponse<env_pb::HandshakeResponse>> handshake(int port) {
    env_pb::HandshakeRequest request;
    request.base = wire::handshake_request_base("tavrel-test-client");
    wire::GrpcRequest<env_pb::HandshakeRequest> call{{}, std::move(request)};
    return run(wire::unary_call<env_pb::HandshakeResponse>(channel_to(port), wire::EnvServiceMessages::kHandshakePath,
                                                           std::move(call)));
  }

  wire::GrpcResult<wire::GrpcResponse<env_pb::ShutdownResponse>> shutdown(int port) {
    env_pb::ShutdownRequest request;
    request.base.emplace();
    request.base->reason = "front door test";
    wire::GrpcRequest<env_pb::ShutdownRequest> call{{}, std::move(request)};
    return run(wire::unary_call<env_pb::ShutdownResponse>(channel_to(port), wire::EnvServiceMessages::kShutdownPath,
                                                          std::move(call)));
  }

  // Servers of a test; stopped before the fixture waits for client calls.
  std::optional<EnvServer> first_;
  std::optional<EnvServer> second_;

  // `first_` served on a thread of its own. Should an assertion fail, the
  // serve still ends: `end` requests the shutdown before `result` waits.
  struct Serving {
    std::future<std::expected<wire::ServeResult, base::RuntimeError>> result;
    struct EndServe {
      wire::Lifecycle lifecycle;
      ~EndServe() { lifecycle.request_shutdown("test end"); }
    } end;
  };
  Serving serve_first() {
    return Serving{std::async(std::launch::async,
                              [this, serve = std::move(*first_).serve()]() mutable {
                                return runtime_->block_on(std::move(serve));
                              }),
                   {first_->lifecycle()}};
  }

  void TearDown() override {
    if (second_) second_->stop();
    if (first_) first_->stop();
    GrpcServerFixture::TearDown();
  }
};

TEST_F(EnvServerTest, TheBoundPortAnswersBeforeServingAndARemoteShutdownEndsTheServe) {
  auto bound = EnvServer::bind(runtime_->executor(), spec_at("127.0.0.1:0", /*allow_remote_shutdown=*/true));
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  const int port = bound->port();
  ASSERT_GT(port, 0);
  first_.emplace(std::move(*bound));

  // Not served yet: the listener is already up and the service answers.
  auto hello = handshake(port);
  ASSERT_TRUE(hello.has_value()) << hello.error().message;
  ASSERT_TRUE(hello->message.env_contract.has_value());
  EXPECT_EQ(hello->message.env_contract->num_envs, 2u);
  EXPECT_TRUE(hello->message.base->compatible);

  auto serving = serve_first();
  auto bye = shutdown(port);
  ASSERT_TRUE(bye.has_value()) << bye.error().message;
  EXPECT_TRUE(bye->message.base->accepted);
  ASSERT_EQ(serving.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = serving.result.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->end, wire::ServeEnd::Drained);
  EXPECT_EQ(first_->lifecycle().shutdown_reason(), std::optional<std::string>("front door test"));
}

TEST_F(EnvServerTest, APortInUseFailsTheBindWithTheReason) {
  auto bound = EnvServer::bind(runtime_->executor(), spec_at("127.0.0.1:0"));
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  first_.emplace(std::move(*bound));
  const std::string address = "127.0.0.1:" + std::to_string(first_->port());
  auto again = EnvServer::bind(runtime_->executor(), spec_at(address));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "failed to bind gRPC server to " + address + ": Address already in use");
  // The first server is untouched.
  EXPECT_TRUE(handshake(first_->port()).has_value());
}

TEST_F(EnvServerTest, AServerNeverServedIsStoppedAndItsPortFreed) {
  auto bound = EnvServer::bind(runtime_->executor(), spec_at("127.0.0.1:0"));
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  first_.emplace(std::move(*bound));
  const int port = first_->port();
  first_->stop();
  first_.reset();
  auto rebound = EnvServer::bind(runtime_->executor(), spec_at("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(rebound.has_value()) << rebound.error().message();
  second_.emplace(std::move(*rebound));
  EXPECT_EQ(second_->port(), port);
  EXPECT_TRUE(handshake(port).has_value());
}

}  // namespace env_server_test
}  // namespace tavrel::env

namespace tavrel::env {
namespace env_server_test {

std::string encoded(const auto& message) {
  auto bytes = wire::proto::encode_to_vector(message);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A client whose connection is still open after its Shutdown was accepted
// (the server drains the client's own session) opens one more call on it,
// as a client does whose call crossed the server's GOAWAY: the server is
// going, which clients retry on, not a call the client cancelled.
TEST_F(EnvServerTest, ACallOnAnOpenConnectionAfterAnAcceptedShutdownIsUnavailable) {
  auto spec = spec_at("127.0.0.1:0", /*allow_remote_shutdown=*/true);
  spec.options.drain_timeout_seconds = std::chrono::seconds(20);
  auto bound = EnvServer::bind(runtime_->executor(), std::move(spec));
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  const int port = bound->port();
  first_.emplace(std::move(*bound));
  auto serving = serve_first();
  // The client's own session stays open: the server drains it, and gRPC
  // keeps the connection for it.
  auto connection = std::make_unique<wire::testing::RawConnection>(port);
  ASSERT_TRUE(connection->connected());
  connection->open(1, wire::EnvServiceMessages::kJoinPath);
  env_pb::ShutdownRequest bye;
  bye.base.emplace();
  bye.base->reason = "going";
  connection->call(3, wire::EnvServiceMessages::kShutdownPath, encoded(bye));
  ASSERT_TRUE(connection->wait_for(3, std::chrono::seconds(10)).ended) << "no answer to the Shutdown";
  ASSERT_EQ(first_->lifecycle().shutdown_reason(), std::optional<std::string>("going"));
  // The server stops taking connections before its shutdown starts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!wire::testing::loopback_port_refuses(port) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(wire::testing::loopback_port_refuses(port));

  env_pb::HandshakeRequest hello;
  hello.base = wire::handshake_request_base("tavrel-test-client");
  connection->call(5, wire::EnvServiceMessages::kHandshakePath, encoded(hello));
  const auto after = connection->wait_for(5, std::chrono::seconds(10));
  ASSERT_TRUE(after.ended) << "no status for the call (reset: " << after.reset << ", code " << after.reset_code << ")";
  EXPECT_EQ(after.field("grpc-status"), "14");
  EXPECT_EQ(after.field("grpc-message"), "server shutting down");

  EXPECT_FALSE(connection->wait_for(1, std::chrono::milliseconds(0)).ended) << "the held session went on";
  connection.reset();  // the session ends with its connection, and so does the drain
  ASSERT_EQ(serving.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = serving.result.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
}

}  // namespace env_server_test
}  // namespace tavrel::env
