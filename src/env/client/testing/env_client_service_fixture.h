// Test support for the environment client against the real environment
// service: an EnvServer around a FakeVectorEnv on a free port of 127.0.0.1,
// with the backend's lane count (which the service reports as the
// contract's num_envs) and the endpoint token chosen by the test, and
// helpers that connect EnvClients to it.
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

  EnvClientServiceFixture()
      : wire::testing::GrpcServerFixture({.name_prefix = "envcs-test", .worker_threads = 4, .blocking_threads = 2}) {}

  // Owned by env_server_.
  FakeVectorEnv* fake_ = nullptr;
  std::optional<EnvServer> env_server_;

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
    wire::ServeOptions options;
    options.allow_remote_shutdown = allow_remote_shutdown;
    auto bound = EnvServer::bind(runtime_->executor(), {.backend = std::move(backend),
                                                        .contract = std::move(contract),
                                                        .address = "127.0.0.1:0",
                                                        .token = token.value_or(""),
                                                        .options = options,
                                                        .variant = EnvVariant::Vectorized,
                                                        .validation_policy = spaces::ValidationPolicy::Warn,
                                                        .grpc = {}});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = bound->port();
    env_server_.emplace(std::move(*bound));
  }

  // The server stops before the base fixture waits for the client calls.
  void TearDown() override {
    if (env_server_) env_server_->stop();
    wire::testing::GrpcServerFixture::TearDown();
  }

  EnvClient connected(std::string token = "") {
    auto client = run(EnvClient::connect(host_port(), std::move(token)));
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
