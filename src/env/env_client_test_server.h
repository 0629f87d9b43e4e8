// Test support for the environment client: a scripted Handshake server on a
// free port of 127.0.0.1 that answers each Handshake with the next scripted
// outcome (the last one repeats) and records what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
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
  // The nested messages are optional, so each is emplaced before its fields are written. The
  // edition comes from the build's own constant and follows it when that changes.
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

// Only Handshake is scripted. The mutex guards both the script and the record, because the server
// side uses them while a test may be filling or reading them.
class ScriptedEnvService final : public wire::EnvService {
 public:
  std::mutex mutex;
  std::deque<HandshakeOutcome> script;  // empty: good_reply()
  // In order of arrival, including requests that are answered with an error.
  std::vector<wire::GrpcRequest<wire::env_pb::HandshakeRequest>> received;

  void push(HandshakeOutcome outcome) {
    std::lock_guard lock(mutex);
    script.push_back(std::move(outcome));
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
        // Copied, not moved, because the last outcome stays in the queue. With A and B pushed,
        // three calls get A, B and B. If B is pushed only after A was served, the next call still
        // gets A, and B comes after it.
        outcome = script.front();
        if (script.size() > 1) script.pop_front();
      }
    }
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return wire::GrpcResponse<wire::env_pb::HandshakeResponse>{{}, std::move(*outcome)};
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinStream>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>>) override {
    // Join is refused here, so tests on this fixture can cover connecting and the handshake but no
    // typed request that needs a reply.
    co_return std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unimplemented, "no join here", {}});
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::env_pb::ShutdownRequest>) override {
    co_return std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unimplemented, "no shutdown here", {}});
  }
};

// Members are destroyed in reverse order, so the server goes before the router it points to, and
// the runtime goes last. Keep that order when adding members.
class ScriptedServerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<base::Runtime> runtime_ = std::move(
      *base::Runtime::create({.name_prefix = "envcl-test", .worker_threads = 2, .blocking_threads = 1}));
  // Shared with the adaptor, so a test can script the service and read its record while the server
  // is running.
  std::shared_ptr<ScriptedEnvService> service_ = std::make_shared<ScriptedEnvService>();
  std::unique_ptr<wire::ServiceRouter> router_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  void SetUp() override {
    // The service is added to the router before the server starts, so the first call already finds
    // it.
    router_ = std::make_unique<wire::ServiceRouter>(runtime_->executor());
    wire::EnvServiceServer adaptor(service_);
    adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
    adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
    router_->add(adaptor);
    auto started = wire::start_grpc_server(
        {.address = "127.0.0.1:0", .options = {}, .generic = router_.get(), .services = {}, .configure = {}});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(started->server);
    // Port 0 in the address lets the system choose, so host_port is usable only after this line.
    port_ = started->port;
  }

  void TearDown() override {
    // The server stops first, while the runtime can still finish its handlers; calls still open
    // after two seconds are cancelled. server_ is null when SetUp failed, since TearDown runs even
    // then.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    runtime_->shutdown();
  }

  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

  // Blocks the test thread until the task is done. The check below covers block_on itself; when T
  // is a result type, its own error is returned to the test untouched.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().message();
      std::abort();
    }
    return std::move(*result);
  }
};

}  // namespace tavrel::env::testing
