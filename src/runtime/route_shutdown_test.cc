// The route shutdown over endpoints whose closes succeed, fail or hang:
// what is closed, how long it takes, and the events in their order.
#include "runtime/route_shutdown.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {
namespace route_shutdown_test {

using namespace std::chrono_literals;
using base::log::CapturedEvent;
using base::log::Level;

// How a fake side's close ends.
enum class CloseEnd { Succeed, Fail, Hang };

// Hang sleeps for an hour, far past the timeouts used here, so the shutdown's deadline is what
// ends the wait. The error text is taken by value because the coroutine may use it after the
// caller's argument is gone.
asio::awaitable<std::expected<void, std::string>> end_close(CloseEnd how, std::string error) {
  if (how == CloseEnd::Hang) co_await base::sleep_for(1h);
  if (how == CloseEnd::Fail) co_return std::unexpected(std::move(error));
  co_return std::expected<void, std::string>{};
}

// Only close matters to the shutdown. The other two calls exist because the interface asks for
// them, and they answer with an error.
class FakeEnv final : public EnvEndpoint {
 public:
  CloseEnd how = CloseEnd::Succeed;
  // One entry per close call, holding the timeout it was given, so a test can check both that the
  // close happened and what bound it received.
  std::vector<Duration> closes;

  EndpointCall<EnvReply<wire::env_pb::ResetResponse>> reset(wire::env_pb::ResetRequest) override {
    co_return std::unexpected(RuntimeError{RuntimeError::Protocol{"unused"}});
  }
  EndpointCall<EnvReply<wire::env_pb::StepResponse>> step(wire::env_pb::StepRequest) override {
    co_return std::unexpected(RuntimeError{RuntimeError::Protocol{"unused"}});
  }
  // A plain function rather than a coroutine: the call is recorded at once, even if the awaitable
  // it returns never finishes.
  EndpointCloseResult close(Duration timeout) override {
    closes.push_back(timeout);
    return end_close(how, "env gone");
  }
};

// Keeps the default release unless told to fail or hang.
class FakeModel final : public ModelEndpoint {
 public:
  // Empty means the base class's own release_adapter runs, which lets a test cover the default as
  // well as the scripted endings.
  std::optional<CloseEnd> how;
  std::vector<wire::model_pb::ReleaseAdapterRequest> releases;

  EndpointCall<PredictReply> predict(wire::model_pb::PredictRequest) override {
    co_return std::unexpected(RuntimeError{RuntimeError::Protocol{"unused"}});
  }
  EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest) override {
    co_return std::unexpected(RuntimeError{RuntimeError::Protocol{"unused"}});
  }
  EndpointCloseResult release_adapter(wire::model_pb::ReleaseAdapterRequest request) override {
    // Recorded as a copy first, because the default path below moves the request away.
    releases.push_back(request);
    if (!how) return ModelEndpoint::release_adapter(std::move(request));
    return end_close(*how, "route unknown");
  }
};

class RouteShutdownTest : public base::RuntimeFixture {
 protected:
  // Each test starts from this spec and changes what it needs before shut_down, which builds the
  // route state from it and hands it to the shutdown by reference.
  RuntimeSessionSpec spec_ = [] {
    RuntimeSessionSpec spec;
    spec.session_id = "S";
    spec.env_id = "E";
    spec.env_component_id = "local-env";
    spec.model_component_id = "local-model";
    spec.num_envs = 1;
    // Seconds and nanoseconds: 0 s and 300,000,000 ns make the 300 ms that the timing checks and
    // the timeout_ms field expect.
    spec.route_shutdown_timeout = Duration{0, 300'000'000};
    spec.close_env = true;
    return spec;
  }();
  // Shared: an abandoned close may still be unwinding after the test body.
  std::shared_ptr<FakeEnv> env_ = std::make_shared<FakeEnv>();
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  base::log::LogCapture capture_;

  // Runs one shutdown with `reason`; returns how long it took, timed on the
  // runtime from just before the shutdown starts (its deadlines count from
  // inside it) to its return. The hand-offs of `run` between this thread and
  // the runtime are no part of it: under load they alone can take longer
  // than a timeout.
  std::chrono::steady_clock::duration shut_down(const std::string& reason) {
    // The route lives on this stack frame while the coroutine holds a reference to it; run returns
    // only once the coroutine has delivered its duration, so the reference stays valid throughout.
    RouteState route(spec_);
    auto request = build_release_adapter_request(route, reason);
    return run(timed_shutdown(std::move(request), RouteShutdownTargets{spec_, *env_, *model_}, route, reason));
  }

  static asio::awaitable<std::chrono::steady_clock::duration> timed_shutdown(
      wire::model_pb::ReleaseAdapterRequest request, RouteShutdownTargets targets, const RouteState& route,
      std::string reason) {
    // Read before shutdown_route is called, so the measured span covers the point where the
    // deadlines are set and cannot come out shorter than a full timeout that was waited for.
    const auto started = std::chrono::steady_clock::now();
    auto shutdown = shutdown_route(std::move(request), targets, route, std::move(reason));
    co_await std::move(shutdown);
    co_return std::chrono::steady_clock::now() - started;
  }

  std::vector<CapturedEvent> driver_events() const { return capture_.with_target(kDriverLogTarget); }
};

// The model fake keeps its default release here. Finding exactly one event therefore also shows
// that this release ended without a warning.
TEST_F(RouteShutdownTest, WithoutCloseEnvOnlyTheModelIsReleasedAndOneDebugEventSaysSo) {
  spec_.close_env = false;
  shut_down("completed requested episodes");
  EXPECT_TRUE(env_->closes.empty());
  ASSERT_EQ(model_->releases.size(), 1u);
  EXPECT_EQ(model_->releases[0].reason, "completed requested episodes");

  auto events = driver_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].message, "skipping environment close for adapter; endpoint remains owned by the run");
  EXPECT_EQ(events[0].field("env_id"), "E");
  EXPECT_EQ(events[0].field("reason"), "completed requested episodes");
}

TEST_F(RouteShutdownTest, AHungEnvironmentIsAbandonedAfterTheTimeoutWhileAnInstantReleaseLogsNothing) {
  env_->how = CloseEnd::Hang;
  const auto took = shut_down("completed requested episodes");
  // The lower bound shows the close was given its whole timeout. The upper one leaves wide room
  // for a loaded machine, yet stays far below the fake's one-hour sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(env_->closes.size(), 1u);
  EXPECT_EQ(env_->closes[0], spec_.route_shutdown_timeout);  // the endpoint bounds itself too

  auto events = driver_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "environment close timed out during route shutdown; abandoning close");
  EXPECT_EQ(events[0].field("timeout_ms"), "300");
}

// Both closes fail without delay, so the order of the two events comes from the reporting and not
// from which side took longer.
TEST_F(RouteShutdownTest, FailuresOfBothSidesAreWarnedEnvironmentFirst) {
  env_->how = CloseEnd::Fail;
  model_->how = CloseEnd::Fail;
  shut_down("environment step failed at runtime step 3: boom");

  auto events = driver_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "environment close failed during route shutdown");
  EXPECT_EQ(events[0].field("error"), "env gone");
  // The environment's warning carries no reason field; only the model's does.
  EXPECT_EQ(events[0].field("reason"), std::nullopt);
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].message, "model route close failed during route shutdown; relying on owner shutdown");
  EXPECT_EQ(events[1].field("error"), "route unknown");
  EXPECT_EQ(events[1].field("reason"), "environment step failed at runtime step 3: boom");
}

TEST_F(RouteShutdownTest, BothSidesHangingTogetherTakeOneTimeoutNotTwo) {
  env_->how = CloseEnd::Hang;
  model_->how = CloseEnd::Hang;
  spec_.route_shutdown_timeout = Duration{0, 400'000'000};
  const auto took = shut_down("r");
  EXPECT_GE(took, 400ms);
  // Two timeouts spent one after the other would take at least 800 ms, so staying below that
  // proves the waits overlap.
  EXPECT_LT(took, 800ms);

  auto events = driver_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "environment close timed out during route shutdown; abandoning close");
  EXPECT_EQ(events[1].message, "model route close timed out during route shutdown; relying on owner shutdown");
  EXPECT_EQ(events[1].field("timeout_ms"), "400");
  EXPECT_EQ(events[1].field("reason"), "r");
}

// Request numbers are shared by all kinds: the reset takes 1, so the release gets 2 although it is
// the first of its kind.
TEST(BuildReleaseAdapterRequestTest, TakesTheRoutesNextNumberAndNoOther) {
  RuntimeSessionSpec spec;
  spec.session_id = "S";
  spec.env_id = "E";
  spec.num_envs = 1;
  RouteState route(spec);
  EXPECT_EQ(route.next_route_request_id(RouteRequestKind::ResetAdapter), "E:reset_adapter:000001");

  auto request = build_release_adapter_request(route, "completed requested episodes");
  EXPECT_EQ(request.reason, "completed requested episodes");
  ASSERT_TRUE(request.context.has_value());
  EXPECT_EQ(*request.context, (wire::model_pb::AdapterContext{
                                  .session_id = "S", .env_id = "E", .request_id = "E:release_adapter:000002"}));
  // The counter still at 2 shows that building the request used up one number and no more.
  EXPECT_EQ(route.request_seq(), 2u);
}

}  // namespace route_shutdown_test
}  // namespace tavrel::runtime
