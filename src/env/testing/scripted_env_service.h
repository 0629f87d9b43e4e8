// Test support for the client side (EnvClient, RemoteEnv): a scripted
// environment server on a free port of 127.0.0.1. Handshake answers with the
// next scripted outcome (the last one repeats). Join admits or refuses the
// call (`join_refusal`), then answers each request by the script
// `join_script` (by default one reply of the matching kind under the
// request's id), and records every request and whether the client ended its
// side. Shutdown answers `shutdown_outcome`. The set_* members script the
// common cases in one call each.
//
// Header only: test code, never part of the product library.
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
inline wire::env_pb::HandshakeResponse good_reply(std::uint32_t num_envs = 2) {
  wire::env_pb::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = {std::string(wire::kWorkflowEdition)};
  reply.base->capabilities = {{"tavrel.test.cap", "true"}};
  reply.env_contract.emplace();
  reply.env_contract->num_envs = num_envs;
  reply.env_contract->spec.emplace();
  reply.env_contract->spec->id = "scripted-env";
  reply.env_contract->spec->observation_space.emplace();
  reply.env_contract->spec->action_space.emplace();
  return reply;
}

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
      wire::GrpcRequest<wire::env_pb::HandshakeRequest> request) override {
    HandshakeOutcome outcome = good_reply();
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
      if (!script.empty()) {
        outcome = script.front();
        if (script.size() > 1) script.pop_front();
      }
    }
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return wire::GrpcResponse<wire::env_pb::HandshakeResponse>{{}, std::move(*outcome)};
  }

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
  static wire::env_pb::JoinResponse matching_reply(const wire::env_pb::JoinRequest& request) {
    wire::env_pb::JoinResponse reply;
    reply.request_id = request.request_id;
    switch (request.kind.index()) {
      case 1:
        reply.kind = wire::env_pb::ResetResponse{};
        break;
      case 2:
        reply.kind = wire::env_pb::StepResponse{};
        break;
      case 3:
        reply.kind = wire::env_pb::RenderResponse{};
        break;
      case 4:
        reply.kind = wire::env_pb::CloseEnvsResponse{};
        break;
      case 5:
        reply.kind = wire::env_pb::ConfigureEnvResponse{};
        break;
      default:
        break;
    }
    return reply;
  }
  static JoinAction echo_action(const wire::env_pb::JoinRequest& request, std::size_t) {
    return JoinAction{{JoinStreamItem(matching_reply(request))}, false, {}};
  }

  std::vector<wire::env_pb::JoinRequest> requests_seen() {
    std::lock_guard lock(mutex);
    return join_requests;
  }

  // Builds the one reply to a Join request; called on the server's executor.
  using Responder = std::function<wire::env_pb::JoinResponse(const wire::env_pb::JoinRequest&)>;
  // Every later Join request is answered with responder(request).
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex);
    join_script = [responder = std::move(responder)](const wire::env_pb::JoinRequest& request, std::size_t) {
      return JoinAction{{JoinStreamItem(responder(request))}, false, {}};
    };
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinStream>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>> request) override {
    ++join_calls;
    {
      std::lock_guard lock(mutex);
      join_metadata.push_back(request.metadata);
    }
    if (join_refusal) co_return std::unexpected(*join_refusal);
    auto [sender, receiver] = base::make_bounded_channel<JoinStreamItem>(64);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(base::task_strand(executor), serve_join(std::move(request.message), std::move(sender)),
                   asio::detached);
    co_return wire::GrpcResponse<JoinStream>{{}, std::move(receiver)};
  }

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
  std::vector<wire::env_pb::ShutdownRequest> shutdown_requests() {
    std::lock_guard lock(mutex);
    std::vector<wire::env_pb::ShutdownRequest> messages;
    for (const auto& call : shutdown_received) messages.push_back(call.message);
    return messages;
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::env_pb::ShutdownRequest> request) override {
    wire::GrpcResult<wire::env_pb::ShutdownResponse> outcome;
    {
      std::lock_guard lock(mutex);
      shutdown_received.push_back(request);
      outcome = shutdown_outcome;
    }
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return wire::GrpcResponse<wire::env_pb::ShutdownResponse>{{}, std::move(*outcome)};
  }

 private:
  asio::awaitable<void> serve_join(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                   base::BoundedSender<JoinStreamItem> replies) {
    auto serving = serve_join_requests(std::move(inbound), std::move(replies));
    co_await std::move(serving);
    ++join_finished;
  }

  asio::awaitable<void> serve_join_requests(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                            base::BoundedSender<JoinStreamItem> replies) {
    for (std::size_t n = 0;; ++n) {
      auto next = inbound.next();
      auto item = co_await std::move(next);
      if (!item || !*item) {
        if (item) ++join_ends;
        co_return;
      }
      JoinScript script;
      {
        std::lock_guard lock(mutex);
        join_requests.push_back(**item);
        script = join_script;
      }
      JoinAction action = script ? script(**item, n) : echo_action(**item, n);
      if (action.delay.count() > 0) {
        auto pause = base::sleep_for(action.delay);
        co_await std::move(pause);
      }
      for (auto& reply : action.items) {
        const bool last = !reply.has_value();
        auto send = replies.send(std::move(reply));
        if (!co_await std::move(send)) co_return;
        if (last) co_return;
      }
      if (action.end) co_return;
    }
  }
};

class ScriptedServerFixture : public wire::testing::GrpcServerFixture {
 protected:
  ScriptedServerFixture()
      : wire::testing::GrpcServerFixture({.name_prefix = "envcl-test", .worker_threads = 2, .blocking_threads = 1}) {}

  std::shared_ptr<ScriptedEnvService> service_ = std::make_shared<ScriptedEnvService>();

  void SetUp() override {
    wire::EnvServiceServer adaptor(service_);
    adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
    adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
    start_server(std::move(adaptor));
  }
};

}  // namespace tavrel::env::testing
