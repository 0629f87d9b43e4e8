// Test support for RemoteEnv: a scripted environment server on a free port
// of 127.0.0.1 whose Handshake, Join replies and Shutdown verdicts a test
// chooses (and which records every request), and a native countdown
// backend served by the real environment service for end-to-end runs.
//
// Header only: test code, never part of the product library.
//
// Concurrency: the scripted service's script and recordings sit behind one
// mutex; its Join pump runs on the server runtime's executor and calls the
// test's hooks there, never under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "env/server/internal/build_env_service.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "env/remote/remote_env.h"
#include "spaces/value_test_support.h"
#include "wire/client_call.h"
#include "wire/contract_conversion.h"
#include "wire/grpc_server_fixture.h"
#include "wire/grpc_server_options.h"
#include "wire/handshake.h"
#include "wire/leaf_codec.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tavrel::env::testing {

using wire::env_pb::JoinRequest;
using wire::env_pb::JoinResponse;

// The spaces of the scripted server: a Discrete(5) observation and a
// Discrete(2) action per lane.
inline spaces::SpaceSpec scripted_observation_space() { return spaces::testing::discrete_record(5); }
inline spaces::SpaceSpec scripted_action_space() { return spaces::testing::discrete_record(2); }

// A compatible Handshake reply of this build's edition for a contract of
// `num_envs` lanes and the given autoreset number (sent as is).
inline wire::env_pb::HandshakeResponse scripted_handshake(std::uint32_t num_envs, std::int32_t autoreset_mode) {
  wire::EnvContract contract;
  contract.id = "scripted-remote";
  contract.observation_space = scripted_observation_space();
  contract.action_space = scripted_action_space();
  wire::env_pb::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = {std::string(wire::kWorkflowEdition)};
  reply.env_contract = wire::contract_to_wire(contract);
  reply.env_contract->num_envs = num_envs;
  reply.env_contract->autoreset_mode = autoreset_mode;
  return reply;
}

// `lanes` observations of value `value` under the scripted observation space.
inline wire::spaces_pb::SpaceValue scripted_observations(std::uint64_t lanes, std::int64_t value = 0) {
  std::vector<spaces::ValueTree> values(lanes, spaces::ValueTree::discrete(value));
  return *wire::encode_space_value(values, scripted_observation_space());
}

// One mask byte per entry.
inline base::SharedBytes mask_of(std::vector<std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  return base::SharedBytes::from_string(std::move(text));
}

// The reply a well-behaved server of `lanes` lanes gives to `request`: the
// matching kind with full per-lane lists, no frame, no final episodes.
inline JoinResponse well_formed_reply(const JoinRequest& request, std::uint64_t lanes) {
  JoinResponse reply;
  reply.request_id = request.request_id;
  switch (request.kind.index()) {
    case 1: {
      wire::env_pb::ResetResponse reset;
      reset.observation = scripted_observations(lanes);
      reply.kind = std::move(reset);
      break;
    }
    case 2: {
      wire::env_pb::StepResponse step;
      step.observation = scripted_observations(lanes);
      step.rewards.assign(lanes, 0.0);
      step.terminated_mask = mask_of(std::vector<std::uint8_t>(lanes, 0));
      step.truncated_mask = mask_of(std::vector<std::uint8_t>(lanes, 0));
      reply.kind = std::move(step);
      break;
    }
    case 3:
      reply.kind = wire::env_pb::RenderResponse{};
      break;
    case 4:
      reply.kind = wire::env_pb::CloseEnvsResponse{};
      break;
    default:
      break;
  }
  return reply;
}

class ScriptedRemoteService final : public wire::EnvService {
 public:
  // Builds the reply to one Join request; called on the server's executor.
  using Responder = std::function<JoinResponse(const JoinRequest&)>;

  void set_handshake(wire::env_pb::HandshakeResponse reply) {
    std::lock_guard lock(mutex_);
    handshake_ = std::move(reply);
  }
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  void set_shutdown(wire::env_pb::ShutdownResponse reply) {
    std::lock_guard lock(mutex_);
    shutdown_ = std::move(reply);
  }
  std::vector<JoinRequest> join_requests() {
    std::lock_guard lock(mutex_);
    return join_requests_;
  }
  std::vector<wire::env_pb::ShutdownRequest> shutdown_requests() {
    std::lock_guard lock(mutex_);
    return shutdown_requests_;
  }
  int join_calls() {
    std::lock_guard lock(mutex_);
    return join_calls_;
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> Handshake(
      wire::GrpcRequest<wire::env_pb::HandshakeRequest>) override {
    wire::env_pb::HandshakeResponse reply;
    {
      std::lock_guard lock(mutex_);
      reply = handshake_;
    }
    co_return wire::GrpcResponse<wire::env_pb::HandshakeResponse>{{}, std::move(reply)};
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinStream>>> Join(
      wire::GrpcRequest<wire::InboundStream<JoinRequest>> request) override {
    auto [sender, receiver] = base::make_bounded_channel<JoinStreamItem>(64);
    {
      std::lock_guard lock(mutex_);
      ++join_calls_;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pump(this, std::move(request.message), std::move(sender)), asio::detached);
    co_return wire::GrpcResponse<JoinStream>{{}, std::move(receiver)};
  }

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::env_pb::ShutdownRequest> request) override {
    wire::env_pb::ShutdownResponse reply;
    {
      std::lock_guard lock(mutex_);
      shutdown_requests_.push_back(request.message);
      reply = shutdown_;
    }
    co_return wire::GrpcResponse<wire::env_pb::ShutdownResponse>{{}, std::move(reply)};
  }

 private:
  // Answers requests in arrival order until the client ends its side. The
  // service outlives every call (the fixture stops the server first).
  static asio::awaitable<void> pump(ScriptedRemoteService* self, wire::InboundStream<JoinRequest> requests,
                                    base::BoundedSender<JoinStreamItem> replies) {
    for (;;) {
      auto pulling = requests.next();
      auto item = co_await std::move(pulling);
      if (!item || !*item) co_return;
      JoinRequest request = std::move(**item);
      Responder responder;
      {
        std::lock_guard lock(self->mutex_);
        self->join_requests_.push_back(request);
        responder = self->responder_;
      }
      JoinResponse reply = responder ? responder(request) : well_formed_reply(request, 1);
      auto sending = replies.send(JoinStreamItem(std::move(reply)));
      auto sent = co_await std::move(sending);
      if (!sent) co_return;
    }
  }

  std::mutex mutex_;
  wire::env_pb::HandshakeResponse handshake_ = scripted_handshake(4, wire::kAutoresetNextStep);
  Responder responder_;
  wire::env_pb::ShutdownResponse shutdown_;
  std::vector<JoinRequest> join_requests_;
  std::vector<wire::env_pb::ShutdownRequest> shutdown_requests_;
  int join_calls_ = 0;
};

// Runs RemoteEnv operations against a server on this fixture's runtime.
class RemoteRuntimeFixture : public wire::testing::GrpcServerFixture {
 protected:
  RemoteRuntimeFixture()
      : wire::testing::GrpcServerFixture({.name_prefix = "remote-test", .worker_threads = 4, .blocking_threads = 2}) {}

  wire::Endpoint endpoint() const { return wire::UrlEndpoint{host_port()}; }

  std::expected<RemoteEnv, wire::ServiceError> connect() { return run(RemoteEnv::connect(endpoint())); }

  // A connected handle; the test stops when the connect fails.
  RemoteEnv connected() {
    auto remote = connect();
    if (!remote) {
      ADD_FAILURE() << remote.error().message();
      std::abort();
    }
    return std::move(*remote);
  }
};

class ScriptedRemoteFixture : public RemoteRuntimeFixture {
 protected:
  std::shared_ptr<ScriptedRemoteService> service_ = std::make_shared<ScriptedRemoteService>();

  void SetUp() override {
    wire::EnvServiceServer adaptor(service_);
    adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
    adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
    start_server(std::move(adaptor));
  }

  // Well-formed replies for `lanes` lanes, except where `edit` changes them.
  void answer_with(std::uint64_t lanes, std::function<void(const JoinRequest&, JoinResponse&)> edit = {}) {
    service_->set_responder([lanes, edit](const JoinRequest& request) {
      JoinResponse reply = well_formed_reply(request, lanes);
      if (edit) edit(request, reply);
      return reply;
    });
  }
};

// A native backend whose lane i runs episodes of exactly 2 + i steps, reward
// 1 per step, terminating on the last; under NEXT_STEP autoreset the step
// after a termination is the new episode's first observation (reward 0).
// The observation is the lane's step count inside its episode.
class CountdownEnv final : public VectorEnv {
 public:
  explicit CountdownEnv(std::uint64_t lanes) : counts_(lanes, 0), pending_(lanes, false) {}

  static std::uint64_t episode_length(std::uint64_t lane) { return 2 + lane; }
  static spaces::SpaceSpec observation_spec() { return spaces::testing::discrete_record(64); }
  static spaces::SpaceSpec action_spec() { return spaces::testing::discrete_record(2); }

  std::uint64_t num_envs() const override { return counts_.size(); }
  const spaces::SpaceSpec& observation_space() const override { return observation_; }
  const spaces::SpaceSpec& action_space() const override { return action_; }
  wire::JoinTiming& phase_timings() override { return timings_; }

  asio::awaitable<BackendResult<VectorReset>> reset(std::vector<std::uint64_t>, std::optional<wire::InfoMap>,
                                                    std::vector<std::int32_t>, std::int64_t) override {
    VectorReset result;
    for (std::size_t lane = 0; lane < counts_.size(); ++lane) {
      counts_[lane] = 0;
      pending_[lane] = false;
      result.observations.push_back(spaces::ValueTree::discrete(0));
    }
    co_return result;
  }

  asio::awaitable<BackendResult<VectorStep>> step(std::vector<spaces::ValueTree>, std::int64_t) override {
    VectorStep result;
    for (std::size_t lane = 0; lane < counts_.size(); ++lane) {
      bool terminated = false;
      double reward = 0.0;
      if (pending_[lane]) {
        pending_[lane] = false;
        counts_[lane] = 0;
      } else {
        ++counts_[lane];
        reward = 1.0;
        terminated = counts_[lane] == episode_length(lane);
        pending_[lane] = terminated;
      }
      result.observations.push_back(spaces::ValueTree::discrete(static_cast<std::int64_t>(counts_[lane])));
      result.rewards.push_back(reward);
      result.terminated.push_back(terminated);
      result.truncated.push_back(false);
    }
    co_return result;
  }

  asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t>, std::int64_t) override {
    co_return RenderFrame(base::SharedBytes::copy_of(std::string_view("frame")));
  }

  asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> close() override {
    co_return std::vector<EpisodeRecord>{};
  }

 private:
  spaces::SpaceSpec observation_ = observation_spec();
  spaces::SpaceSpec action_ = action_spec();
  wire::JoinTiming timings_;
  std::vector<std::uint64_t> counts_;
  std::vector<bool> pending_;
};

// The real environment service around a CountdownEnv of kLanes lanes under
// NEXT_STEP autoreset, remote shutdown allowed.
class ServedRemoteFixture : public RemoteRuntimeFixture {
 protected:
  static constexpr std::uint64_t kLanes = 4;
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();

  void SetUp() override {
    wire::EnvContract contract;
    contract.id = "countdown";
    contract.observation_space = CountdownEnv::observation_spec();
    contract.action_space = CountdownEnv::action_spec();
    contract.num_envs = kLanes;
    contract.autoreset_mode = wire::kAutoresetNextStep;
    auto env = std::make_shared<Guarded<ServedEnv>>(std::make_unique<CountdownEnv>(kLanes), contract,
                                                    spaces::ValidationPolicy::Warn);
    ServeOptions options;
    options.allow_remote_shutdown = true;
    start_server(
        build_env_service(std::move(options), std::move(env), lifecycle_, std::nullopt, EnvVariant::Vectorized));
  }
};

}  // namespace tavrel::env::testing
