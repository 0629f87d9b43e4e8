// Test support for the environment service end to end: the service built by
// build_env_service around a scriptable fake backend, served on a free port
// of 127.0.0.1, and a raw gRPC client (the wire layer's unary and
// bidirectional calls) that sends exactly the metadata and messages a test
// gives. The bodies are in env_service_handler_test_support.cc, compiled
// once into the test-support library.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/runtime.h"
#include "env/server/internal/build_env_service.h"
#include "env/server/internal/env_service_handler.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"
#include "wire/client_call.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_fixture.h"
#include "wire/grpc_server_options.h"
#include "wire/handshake.h"
#include "wire/leaf_codec.h"
#include "wire/service_router.h"

namespace tavrel::env::testing {

using wire::env_pb::JoinRequest;
using wire::env_pb::JoinResponse;

// The client side of one Join call: requests go out through `requests` in
// order; `replies` is the server's reply stream. Dropping both cancels the
// call, as a vanishing client does. `requests` is declared last so that it
// goes first: the client's request pump then ends on the closed channel
// rather than racing the call's cancellation.
struct JoinClient {
  wire::InboundStream<JoinResponse> replies;
  base::BoundedSender<JoinRequest> requests;
};

JoinRequest empty_request(std::string id);

template <class Body>
JoinRequest request_with(Body body, std::string id) {
  JoinRequest request;
  request.request_id = std::move(id);
  request.kind = std::move(body);
  return request;
}

class EnvServiceFixture : public wire::testing::GrpcServerFixture {
 protected:
  static constexpr std::uint64_t kLanes = 3;

  EnvServiceFixture();

  FakeVectorEnv* fake_ = nullptr;
  ServedEnvHandle env_;
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
  std::shared_ptr<EnvServiceHandler> handler_;
  // The endpoint token the next start() configures; empty: none.
  std::string token_;

  // (Re)starts the server: a fresh backend of kLanes lanes, a fresh
  // lifecycle, the service built from `token_` and `options`. `max_decoding`
  // lowers the request limit for tests of oversized messages.
  void start(wire::ServeOptions options = {}, EnvVariant variant = EnvVariant::Vectorized,
             std::optional<wire::SessionActivitySender> activity = std::nullopt,
             std::optional<std::size_t> max_decoding = std::nullopt);

  // Ends the current server, for a test that starts another or needs the
  // port closed.
  void stop() { stop_server(); }

  static wire::GrpcMetadata token_metadata(std::optional<std::string> token);
  static wire::env_pb::HandshakeRequest handshake_of(std::string generation);
  static wire::env_pb::ShutdownRequest shutdown_of(std::string reason);

  wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>> handshake(
      wire::env_pb::HandshakeRequest request, wire::GrpcMetadata metadata = {});
  wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>> shutdown(
      wire::env_pb::ShutdownRequest request, wire::GrpcMetadata metadata = {});

  // Opens a Join call; the server's refusal comes back as its status.
  wire::GrpcResult<JoinClient> join(wire::GrpcMetadata metadata = {});

  // Queues `request` on the client's stream without waiting.
  static void send(JoinClient& client, JoinRequest request);

  // The next reply, nullopt at the normal end of the stream; an error status
  // fails the test.
  std::optional<JoinResponse> next_reply(JoinClient& client);

  // Closes the client's sending side (the requests already queued still go).
  static void close_requests(JoinClient& client);

  // Closes the client's sending side and reads the stream to its end.
  void finish(JoinClient& client);

  bool session_active() const;

  // Polls `predicate` for up to `limit`; true once it held.
  template <class Predicate>
  static bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
  }

  // A step of every lane with action 0.
  static wire::env_pb::StepRequest step_all();

  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tavrel::env::testing
