// Test support for the client side (EnvClient, RemoteEnv): a scripted
// environment server on a free port of 127.0.0.1. Handshake answers with the
// next scripted outcome (the last one repeats). Join admits or refuses the
// call (`join_refusal`), then answers each request by the script
// `join_script` (by default one reply of the matching kind under the
// request's id), and records every request and whether the client ended its
// side. Shutdown answers `shutdown_outcome`. The set_* members script the
// common cases in one call each.
//
// Test code, never part of the product library: its bodies are in
// scripted_env_service.cc, compiled once into the test-support library.
//
// Concurrency: the script and the recordings sit behind `mutex`; the Join
// pump runs on a strand of the server runtime's executor and calls the
// script there, never under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/task_strand.h"
#include "base/timed.h"
#include "wire/client_call.h"
#include "wire/grpc_server_fixture.h"
#include "wire/grpc_server_options.h"
#include "wire/handshake.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tavrel::env::testing {

using HandshakeOutcome = wire::GrpcResult<wire::env_pb::HandshakeResponse>;

// A reply a well-behaved server gives: compatible, this build's edition, a
// contract with both spaces and `num_envs`.
wire::env_pb::HandshakeResponse good_reply(std::uint32_t num_envs = 2);

class ScriptedEnvService final : public wire::EnvService {
 public:
  std::mutex mutex;
  std::deque<HandshakeOutcome> script;  // empty: good_reply()
  std::vector<wire::GrpcRequest<wire::env_pb::HandshakeRequest>> received;

  void push(HandshakeOutcome outcome) {
    std::lock_guard lock(mutex);
    script.push_back(std::move(outcome));
  }
  // Every later Handshake answers `reply`.
  void set_handshake(wire::env_pb::HandshakeResponse reply) {
    std::lock_guard lock(mutex);
    script.clear();
    script.push_back(std::move(reply));
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> Handshake(
      wire::GrpcRequest<wire::env_pb::HandshakeRequest> request) override;

  // ---- Join ----
  // What the server does for one request: wait `delay`, send `items` (a
  // status item ends the call with that status), then end the call
  // normally when `end`.
  struct JoinAction {
    std::vector<JoinStreamItem> items;
    bool end = false;
    std::chrono::milliseconds delay{0};
  };
  // Called for the n-th request of a call (from 0), under no lock.
  using JoinScript = std::function<JoinAction(const wire::env_pb::JoinRequest&, std::size_t)>;

  std::optional<wire::GrpcStatus> join_refusal;  // set: every Join refused with it
  JoinScript join_script;                        // unset: echo_action
  std::atomic<int> join_calls{0};
  std::atomic<int> join_ends{0};      // calls whose request side the client ended
  std::atomic<int> join_finished{0};  // calls whose serving ended, however
  std::vector<wire::env_pb::JoinRequest> join_requests;
  std::vector<wire::GrpcMetadata> join_metadata;

  // A reply of the kind that answers `request`, carrying its id.
  static wire::env_pb::JoinResponse matching_reply(const wire::env_pb::JoinRequest& request);
  static JoinAction echo_action(const wire::env_pb::JoinRequest& request, std::size_t);

  std::vector<wire::env_pb::JoinRequest> requests_seen() {
    std::lock_guard lock(mutex);
    return join_requests;
  }

  // Builds the one reply to a Join request; called on the server's executor.
  using Responder = std::function<wire::env_pb::JoinResponse(const wire::env_pb::JoinRequest&)>;
  // Every later Join request is answered with responder(request).
  void set_responder(Responder responder);

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinReplies>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>> request) override;

  // ---- Shutdown ----
  wire::GrpcResult<wire::env_pb::ShutdownResponse> shutdown_outcome =
      std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unimplemented, "no shutdown here", {}});
  std::vector<wire::GrpcRequest<wire::env_pb::ShutdownRequest>> shutdown_received;

  // Every later Shutdown answers `reply`.
  void set_shutdown(wire::env_pb::ShutdownResponse reply) {
    std::lock_guard lock(mutex);
    shutdown_outcome = std::move(reply);
  }
  // The messages of the Shutdown calls received.
  std::vector<wire::env_pb::ShutdownRequest> shutdown_requests();

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::env_pb::ShutdownRequest> request) override;

 private:
  asio::awaitable<void> serve_join(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                   base::BoundedSender<JoinStreamItem> replies);
  asio::awaitable<void> serve_join_requests(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                            base::BoundedSender<JoinStreamItem> replies);
};

class ScriptedServerFixture : public wire::testing::GrpcServerFixture {
 protected:
  ScriptedServerFixture();

  std::shared_ptr<ScriptedEnvService> service_ = std::make_shared<ScriptedEnvService>();

  void SetUp() override;
};

}  // namespace tavrel::env::testing
