// Test support for RemoteEnv: the scripted environment server
// (env/testing/scripted_env_service.h) with well-formed replies for the
// scripted spaces, and a native countdown backend served by the real
// environment service for end-to-end runs.
//
// Test code, never part of the product library: its bodies are in
// remote_env_test_support.cc, compiled once into the test-support library.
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
#include "env/remote/remote_env.h"
#include "env/server/env_server.h"
#include "env/testing/fake_vector_env.h"
#include "env/testing/scripted_env_service.h"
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
spaces::SpaceSpec scripted_observation_space();
spaces::SpaceSpec scripted_action_space();

// A compatible Handshake reply of this build's edition for a contract of
// `num_envs` lanes and the given autoreset number (sent as is).
wire::env_pb::HandshakeResponse scripted_handshake(std::uint32_t num_envs, std::int32_t autoreset_mode);

// `lanes` observations of value `value` under the scripted observation space.
wire::spaces_pb::SpaceValue scripted_observations(std::uint64_t lanes, std::int64_t value = 0);

// One mask byte per entry.
base::SharedBytes mask_of(std::vector<std::uint8_t> bytes);

// The reply a well-behaved server of `lanes` lanes gives to `request`: the
// matching kind with full per-lane lists, no frame, no final episodes.
JoinResponse well_formed_reply(const JoinRequest& request, std::uint64_t lanes);

// Runs RemoteEnv operations against a server on this fixture's runtime.
class RemoteRuntimeFixture : public wire::testing::GrpcServerFixture {
 protected:
  RemoteRuntimeFixture();

  wire::Endpoint endpoint() const { return wire::UrlEndpoint{host_port()}; }

  std::expected<RemoteEnv, wire::ServiceError> connect();

  // A connected handle; the test stops when the connect fails.
  RemoteEnv connected();
};

class ScriptedRemoteFixture : public RemoteRuntimeFixture {
 protected:
  std::shared_ptr<ScriptedEnvService> service_ = std::make_shared<ScriptedEnvService>();

  // A compatible handshake of 4 NEXT_STEP lanes, well-formed one-lane
  // replies, and Shutdown refused without a message.
  void SetUp() override;

  // Well-formed replies for `lanes` lanes, except where `edit` changes them.
  void answer_with(std::uint64_t lanes, std::function<void(const JoinRequest&, JoinResponse&)> edit = {});
};

// The countdown backend: a FakeVectorEnv whose lane i runs episodes of
// exactly 2 + i steps, reward 1 per step, terminating on the last; under
// NEXT_STEP autoreset the step after a termination is the new episode's
// first observation (reward 0). The observation is the lane's step count
// inside its episode; render answers the frame "frame".
struct CountdownEnv {
  static std::uint64_t episode_length(std::uint64_t lane) { return 2 + lane; }
  static spaces::SpaceSpec observation_spec() { return spaces::testing::discrete_record(64); }
  static spaces::SpaceSpec action_spec() { return spaces::testing::discrete_record(2); }

  static std::unique_ptr<FakeVectorEnv> make(std::uint64_t lanes);
};

// The real environment service around a CountdownEnv of kLanes lanes under
// NEXT_STEP autoreset, remote shutdown allowed.
class ServedRemoteFixture : public RemoteRuntimeFixture {
 protected:
  static constexpr std::uint64_t kLanes = 4;
  std::optional<EnvServer> env_server_;
  wire::Lifecycle lifecycle_;

  void SetUp() override;

  // The server stops before the base fixture waits for the client calls.
  void TearDown() override;
};

}  // namespace tavrel::env::testing
