// Test support for the environment client against the real environment
// service: build_env_service around a FakeVectorEnv, served on a free port
// of 127.0.0.1, with the backend's lane count (which the service reports as
// the contract's num_envs) and the endpoint token chosen by the test, and helpers that connect EnvClients to it.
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
#include "env/client/internal/env_client_connect.h"
#include "env/server/testing/env_service_handler_test_support.h"
#include "wire/client_call.h"
#include "wire/grpc_server_fixture.h"

namespace tavrel::env::testing {

class EnvClientServiceFixture : public wire::testing::GrpcServerFixture {
 protected:
  static constexpr std::uint64_t kLanes = 3;

  EnvClientServiceFixture()
      : wire::testing::GrpcServerFixture({.name_prefix = "envcs-test", .worker_threads = 4, .blocking_threads = 2}) {}

  FakeVectorEnv* fake_ = nullptr;
  ServedEnvHandle env_;
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();

  void start(std::uint64_t lanes = kLanes, std::optional<std::string> token = std::nullopt,
             bool allow_remote_shutdown = false) {
    auto backend = std::make_unique<FakeVectorEnv>(lanes, spaces::testing::discrete_record(2),
                                                   spaces::testing::discrete_record(2),
                                                   spaces::ValueTree::discrete(0));
    fake_ = backend.get();
    wire::EnvContract contract;
    contract.id = "fake-env";
    contract.action_space = spaces::testing::discrete_record(2);
    contract.observation_space = spaces::testing::discrete_record(2);
    contract.num_envs = static_cast<std::uint32_t>(lanes);
    env_ = std::make_shared<Guarded<ServedEnv>>(std::move(backend), contract, spaces::ValidationPolicy::Warn);
    ServeOptions options;
    options.token = std::move(token);
    options.allow_remote_shutdown = allow_remote_shutdown;
    auto service = build_env_service(std::move(options), env_, lifecycle_, std::nullopt, EnvVariant::Vectorized);
    start_server(std::move(service));
  }

  EnvClient connected(std::string token = "") {
    auto client = run(env_client_connect(host_port(), std::move(token)));
    if (!client) {
      ADD_FAILURE() << client.error().message();
      std::abort();
    }
    return std::move(*client);
  }

  EnvClient handshaked() {
    auto client = connected();
    auto result = run(client.handshake());
    if (!result) {
      ADD_FAILURE() << result.error().message();
      std::abort();
    }
    return client;
  }
};

}  // namespace tavrel::env::testing
