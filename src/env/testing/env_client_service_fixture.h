// Test support for the environment client against the real environment
// service: an EnvServer around a FakeVectorEnv on a free port of 127.0.0.1,
// with the backend's lane count (which the service reports as the
// contract's num_envs) and the endpoint token chosen by the test, and
// helpers that connect EnvClients to it. The bodies are in
// env_client_service_fixture.cc, compiled once into the test-support library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "env/client/env_client.h"
#include "env/server/env_server.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"
#include "wire/client_call.h"
#include "wire/grpc_server_fixture.h"

namespace tavrel::env::testing {

class EnvClientServiceFixture : public wire::testing::GrpcServerFixture {
 protected:
  static constexpr std::uint64_t kLanes = 3;

  EnvClientServiceFixture();

  // Owned by env_server_.
  FakeVectorEnv* fake_ = nullptr;
  std::optional<EnvServer> env_server_;

  void start(std::uint64_t lanes = kLanes, std::optional<std::string> token = std::nullopt,
             bool allow_remote_shutdown = false);

  // The server stops before the base fixture waits for the client calls.
  void TearDown() override;

  EnvClient connected(std::string token = "");
  EnvClient handshaked();
};

}  // namespace tavrel::env::testing
