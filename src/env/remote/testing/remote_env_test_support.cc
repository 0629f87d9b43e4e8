/*
 * Builds the servers, replies and connected handles that RemoteEnv tests run against. On the
 * scripted path, a handshake and a default responder are installed before the server starts, and a
 * test then swaps the responder for one that builds a correct reply from the request's kind and
 * lets the test alter it. On the served path, a countdown backend runs behind a real EnvServer,
 * bound during set-up and stopped before the base teardown. Both paths reach the server through
 * the same connect helpers.
 */
#include "env/remote/testing/remote_env_test_support.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::env::testing {

spaces::SpaceSpec scripted_observation_space() { return spaces::testing::discrete_record(5); }
spaces::SpaceSpec scripted_action_space() { return spaces::testing::discrete_record(2); }

wire::env_pb::HandshakeResponse scripted_handshake(std::uint32_t num_envs, std::int32_t autoreset_mode) {
  wire::EnvContract contract;
  contract.id = "scripted-remote";
  contract.observation_space = scripted_observation_space();
  contract.action_space = scripted_action_space();
  wire::env_pb::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = {std::string(wire::kWorkflowEdition)};
  reply.env_contract = wire::contract_to_wire(contract);
  // Written onto the wire message after the conversion, so contract_to_wire never sees these two
  // numbers and a test can send any value, even 0 lanes.
  reply.env_contract->num_envs = num_envs;
  reply.env_contract->autoreset_mode = autoreset_mode;
  return reply;
}

wire::spaces_pb::SpaceValue scripted_observations(std::uint64_t lanes, std::int64_t value) {
  std::vector<spaces::ValueTree> values(lanes, spaces::ValueTree::discrete(value));
  // The encoder's result is dereferenced unchecked, so `value` must be one it accepts for this
  // space.
  return *wire::encode_space_value(values, scripted_observation_space());
}

base::SharedBytes mask_of(std::vector<std::uint8_t> bytes) {
  // The string is built from an iterator range, so zero bytes are kept: {0, 1} gives two bytes,
  // not an empty text.
  std::string text(bytes.begin(), bytes.end());
  return base::SharedBytes::from_string(std::move(text));
}

JoinResponse well_formed_reply(const JoinRequest& request, std::uint64_t lanes) {
  JoinResponse reply;
  // Echoing the id ties the reply to the request it answers.
  reply.request_id = request.request_id;
  // The numbers are positions in the request's variant, so reordering its alternatives would pair
  // requests with the wrong replies. Any other index leaves the reply's kind at its default.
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
      // Rewards and both masks get exactly one entry per lane, as the client's count checks
      // expect; all-zero masks mean no lane has ended.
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

RemoteRuntimeFixture::RemoteRuntimeFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "remote-test", .worker_threads = 4, .blocking_threads = 2}) {}

std::expected<RemoteEnv, wire::ServiceError> RemoteRuntimeFixture::connect() {
  return run(RemoteEnv::connect(endpoint()));
}

RemoteEnv RemoteRuntimeFixture::connected() {
  auto remote = connect();
  if (!remote) {
    ADD_FAILURE() << remote.error().message();
    // There is no handle to return after a failed connect, and ADD_FAILURE does not leave the
    // function, so the process stops once the error is recorded.
    std::abort();
  }
  return std::move(*remote);
}

void ScriptedRemoteFixture::SetUp() {
  service_->set_handshake(scripted_handshake(4, wire::kAutoresetNextStep));
  // One lane here against four in the handshake: a test that steps or resets successfully must
  // call answer_with first.
  service_->set_responder([](const JoinRequest& request) { return well_formed_reply(request, 1); });
  // This response has no base, which the client reports as an error; a test that needs a verdict
  // sets its own.
  service_->set_shutdown(wire::env_pb::ShutdownResponse{});
  wire::EnvServiceServer adaptor(service_);
  adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
  adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
  // The adaptor is moved into the server, so its size limits have to be set before this.
  start_server(std::move(adaptor));
}

void ScriptedRemoteFixture::answer_with(std::uint64_t lanes,
                                        std::function<void(const JoinRequest&, JoinResponse&)> edit) {
  // Both captures are copies because the service keeps the responder. `edit` runs last, on a
  // complete reply, and may be empty.
  service_->set_responder([lanes, edit](const JoinRequest& request) {
    JoinResponse reply = well_formed_reply(request, lanes);
    if (edit) edit(request, reply);
    return reply;
  });
}

// Lane 0 has episodes of two steps: its observations after a reset run 1, 2 (terminated), 0, 1,
// with rewards 1, 1, 0, 1. The actions are ignored.
std::unique_ptr<FakeVectorEnv> CountdownEnv::make(std::uint64_t lanes) {
  auto env = std::make_unique<FakeVectorEnv>(lanes, observation_spec(), action_spec(), spaces::ValueTree::discrete(0));
  // The lanes' counts, touched only under the fake's lock.
  struct Lanes {
    std::vector<std::uint64_t> counts;
    // True when the lane's last step terminated, which makes its next step the start of a new
    // episode.
    std::vector<bool> pending;
  };
  // Shared by the reset and step closures, so both work on the same counts and the state lives as
  // long as either closure.
  auto state = std::make_shared<Lanes>(Lanes{std::vector<std::uint64_t>(lanes, 0), std::vector<bool>(lanes, false)});
  env->set_default_reset([state](const FakeVectorEnv::ResetCall&) {
    VectorReset result;
    for (std::size_t lane = 0; lane < state->counts.size(); ++lane) {
      state->counts[lane] = 0;
      // Without this, the first step after a reset that follows a termination would be spent as an
      // autoreset step with reward 0.
      state->pending[lane] = false;
      result.observations.push_back(spaces::ValueTree::discrete(0));
    }
    return result;
  });
  env->set_default_step([state](const FakeVectorEnv::StepCall&) {
    VectorStep result;
    for (std::size_t lane = 0; lane < state->counts.size(); ++lane) {
      bool terminated = false;
      double reward = 0.0;
      if (state->pending[lane]) {
        state->pending[lane] = false;
        state->counts[lane] = 0;
      } else {
        ++state->counts[lane];
        reward = 1.0;
        // Equality is enough: the pending branch sets the count back to 0 before it could pass the
        // length.
        terminated = state->counts[lane] == episode_length(lane);
        state->pending[lane] = terminated;
      }
      // Read after the update, so a terminating step shows the full length, for example 5 on lane
      // 3.
      result.observations.push_back(spaces::ValueTree::discrete(static_cast<std::int64_t>(state->counts[lane])));
      result.rewards.push_back(reward);
      result.terminated.push_back(terminated);
      result.truncated.push_back(false);
    }
    return result;
  });
  env->set_default_frame(base::SharedBytes::copy_of(std::string_view("frame")));
  return env;
}

void ServedRemoteFixture::SetUp() {
  wire::EnvContract contract;
  contract.id = "countdown";
  contract.observation_space = CountdownEnv::observation_spec();
  contract.action_space = CountdownEnv::action_spec();
  contract.num_envs = kLanes;
  contract.autoreset_mode = wire::kAutoresetNextStep;
  wire::ServeOptions options;
  options.allow_remote_shutdown = true;
  // Port 0 in the address lets the system choose a free port, so the real one is known only after
  // the bind.
  auto bound = EnvServer::bind(runtime_->executor(), {.backend = CountdownEnv::make(kLanes),
                                                      .contract = std::move(contract),
                                                      .address = "127.0.0.1:0",
                                                      .token = "",
                                                      .options = options,
                                                      .variant = EnvVariant::Vectorized,
                                                      .validation_policy = spaces::ValidationPolicy::Warn,
                                                      .grpc = {}});
  // A failed ASSERT returns from SetUp with env_server_ still empty, which is why TearDown tests
  // it before stopping.
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  // The port and lifecycle are read before the bound server is moved into env_server_.
  port_ = bound->port();
  lifecycle_ = bound->lifecycle();
  env_server_.emplace(std::move(*bound));
}

void ServedRemoteFixture::TearDown() {
  if (env_server_) env_server_->stop();
  RemoteRuntimeFixture::TearDown();
}

}  // namespace tavrel::env::testing
