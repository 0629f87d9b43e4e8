/*
 * Starts a real EnvServer around a FakeVectorEnv and connects clients to it. A test calls start()
 * first, which binds the server and stores its port; connected() and handshaked() then build
 * clients on top of that. The server owns the fake, and fake_ is a borrowed pointer through which
 * tests script and inspect it while it serves.
 */
#include "env/testing/env_client_service_fixture.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tavrel::env::testing {

EnvClientServiceFixture::EnvClientServiceFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "envcs-test", .worker_threads = 4, .blocking_threads = 2}) {}

void EnvClientServiceFixture::start(std::uint64_t lanes, std::optional<std::string> token,
                                    bool allow_remote_shutdown) {
  auto backend = std::make_unique<FakeVectorEnv>(lanes, spaces::testing::discrete_record(2),
                                                 spaces::testing::discrete_record(2), spaces::ValueTree::discrete(0));
  // Taken before backend is moved into the bind call, after which the unique_ptr is null.
  fake_ = backend.get();
  wire::EnvContract contract;
  contract.id = "fake-env";
  contract.action_space = spaces::testing::discrete_record(2);
  contract.observation_space = spaces::testing::discrete_record(2);
  contract.num_envs = static_cast<std::uint32_t>(lanes);
  wire::ServeOptions options;
  options.allow_remote_shutdown = allow_remote_shutdown;
  // Port 0 lets the system pick a free port, so the real number is known only from bound->port()
  // afterwards.
  auto bound = EnvServer::bind(runtime_->executor(), {.backend = std::move(backend),
                                                      .contract = std::move(contract),
                                                      .address = "127.0.0.1:0",
                                                      .token = token.value_or(""),
                                                      .options = options,
                                                      .variant = EnvVariant::Vectorized,
                                                      .validation_policy = spaces::ValidationPolicy::Warn,
                                                      .grpc = {}});
  // A fatal assertion returns from start() alone, before port_ and env_server_ are set.
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  port_ = bound->port();
  env_server_.emplace(std::move(*bound));
}

void EnvClientServiceFixture::TearDown() {
  // Empty when the test never called start() or the bind failed.
  if (env_server_) env_server_->stop();
  wire::testing::GrpcServerFixture::TearDown();
}

EnvClient EnvClientServiceFixture::connected(std::string token) {
  auto client = run(EnvClient::connect(host_port(), std::move(token)));
  if (!client) {
    ADD_FAILURE() << client.error().message();
    // The function must return a client and has none here, so it reports the message and ends the
    // process.
    std::abort();
  }
  // The client sits inside the result, so it needs an explicit move.
  return std::move(*client);
}

EnvClient EnvClientServiceFixture::handshaked() {
  auto client = connected();
  auto result = run(client.handshake());
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
  return client;
}

}  // namespace tavrel::env::testing
