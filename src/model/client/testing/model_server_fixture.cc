/*
 * Runs a real model server inside the test process and supplies the contract and values its
 * clients use. Starting it queues echo routes on the hook, builds an engine around the fixture's
 * worker, and serves on a free loopback port from a coroutine on the shared runtime. That
 * coroutine reports its outcome through a promise, whose future teardown waits on after requesting
 * shutdown. Extra routes must be scripted before the start if they are to come ahead of the echo
 * ones.
 */
#include "model/client/testing/model_server_fixture.h"

#include <chrono>
#include <utility>

#include "model/engine/model_engine.h"
#include "model/server/model_server.h"
#include "model/testing/engine_test_routes.h"
#include "spaces/value_test_support.h"

namespace tavrel::model::testing {

ModelServerFixture::ModelServerFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "mcs-test", .worker_threads = 4, .blocking_threads = 2}) {}

void ModelServerFixture::start_model_server_with(std::string route_token, int routes) {
  for (int i = 0; i < routes; ++i) hook_->script(std::optional<ServedRoute>(echo_route()));
  auto engine = engine_new(*runtime_, worker_, hook_);
  wire::ServeOptions options;
  // A test's clients are gone by teardown; the bound only keeps a fault from
  // hanging the suite.
  options.drain_timeout_seconds = std::chrono::seconds(2);
  auto started = run(start_model_server(std::move(options), wire::BindAddress{"127.0.0.1", 0}, std::move(engine),
                                        std::move(route_token)));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  port_ = started->port;
  // Port and lifecycle are taken out now, because the started server is moved into the coroutine
  // below.
  lifecycle_ = started->lifecycle;
  auto done = std::make_shared<std::promise<std::expected<void, wire::ServiceError>>>();
  served_ = done->get_future();
  // The lambda captures nothing: its arguments live in the coroutine frame, while captures would
  // die with the temporary closure.
  runtime_->spawn([](StartedModelServer server,
                     std::shared_ptr<std::promise<std::expected<void, wire::ServiceError>>> done)
                      -> asio::awaitable<void> {
    auto outcome = co_await run_model_server(std::move(server));
    done->set_value(std::move(outcome));
  }(std::move(*started), done));
  // Set last, so after a failed start teardown does not wait for a server that never ran.
  serving_ = true;
}

void ModelServerFixture::TearDown() {
  if (serving_) {
    lifecycle_.request_shutdown("test over");
    EXPECT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the server did not stop";
    // get() would block forever on a server that never stops, so the outcome is only fetched once
    // it is there.
    if (served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto outcome = served_.get();
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    }
  }
  wire::testing::GrpcServerFixture::TearDown();
}

spaces::SpaceSpec ModelServerFixture::unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

wire::EnvContract ModelServerFixture::unit_box_contract(std::uint32_t num_envs) {
  wire::EnvContract contract;
  contract.id = "unit-box-env";
  contract.observation_space = unit_box();
  contract.action_space = unit_box();
  contract.num_envs = num_envs;
  return contract;
}

spaces::ValueTree ModelServerFixture::box_value(double a, double b, double c) {
  return spaces::ValueTree::tensor(spaces::testing::f32_tensor({a, b, c}));
}

}  // namespace tavrel::model::testing
