// run_route over scripted endpoints: the spec check that stops everything,
// the whole-run report after every outcome, and the host's part of a
// failed route (its release, its shutdown, session_failed).
#include "runtime/run_route.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "runtime/local_run.h"
#include "runtime/testing/route_fakes.h"

namespace tavrel::runtime {
namespace run_route_test {

using runtime::testing::completion_on;
using runtime::testing::FakeEnvEndpoint;
using runtime::testing::FakeModelEndpoint;
using runtime::testing::RecordingHooks;
using StepReply = std::expected<wire::env_pb::StepResponse, RuntimeError>;

class RunRouteTest : public base::RuntimeFixture {
 protected:
  // A spec that passes validation, built anew for each test. Each test then changes the one field
  // it is about, so an outcome can be traced to that change.
  RuntimeSessionSpec spec_ = [] {
    RuntimeSessionSpec spec;
    spec.session_id = "abc";
    spec.env_id = "E";
    spec.env_component_id = "env-c";
    spec.model_component_id = "model-c";
    spec.num_envs = 1;
    spec.env_contract.num_envs = 1;
    spec.env_contract.autoreset_mode = static_cast<std::int32_t>(wire::core_pb::WireAutoresetMode::DISABLED);
    spec.env_contract.spec.emplace();
    spec.env_contract.spec->action_space.emplace();
    spec.env_contract.spec->observation_space.emplace();
    spec.workflow_edition = "2026.06-0.1.0-rc.8";
    // One completed episode is enough to end the run; without a limit the run continues until it
    // is cancelled or fails.
    spec.max_episodes = 1;
    spec.env_reset_timeout = Duration{60, 0};
    spec.model_predict_timeout = Duration{60, 0};
    spec.env_step_timeout = Duration{60, 0};
    spec.route_shutdown_timeout = Duration{5, 0};
    return spec;
  }();
  // The test keeps its own pointers to the fakes, so the recorded calls can still be read after
  // the route has dropped its context.
  std::shared_ptr<FakeEnvEndpoint> env_ = std::make_shared<FakeEnvEndpoint>(1);
  std::shared_ptr<FakeModelEndpoint> model_ = std::make_shared<FakeModelEndpoint>();
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  base::CancelSignal cancel_;

  // Reads the members when called, so changes to the spec, the fakes or their callbacks must be
  // made before this. The token handed over shares its state with cancel_, which lets a test
  // trigger it in the middle of a run.
  std::expected<RouteRunOutput, RuntimeError> run_it() {
    return run(run_route(local_run_state_new(spec_, env_, model_, hooks_), cancel_, "stopped by the host"));
  }
};

TEST_F(RunRouteTest, AnInvalidSpecStopsEverythingBeforeItStarts) {
  // Zero is refused, whereas an absent limit is valid, as the cancellation test relies on.
  spec_.max_episodes = 0;
  auto output = run_it();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::InvalidSessionSpec{
                                "runtime max_episodes must be greater than zero when set"}}));
  EXPECT_TRUE(hooks_->calls().empty());
  EXPECT_TRUE(env_->resets().empty());
  EXPECT_TRUE(model_->releases().empty());
}

TEST_F(RunRouteTest, ACompletedRunReportsItsWholeRunTelemetryAfterSessionEnded) {
  env_->on_step = [this](const wire::env_pb::StepRequest& request, std::size_t index) -> StepReply {
    auto reply = env_->plain_step(index);
    // Reports lane 0's episode as completed on the very first step, which reaches the limit of one
    // episode and ends the run normally.
    reply.completed_episodes.push_back(completion_on(request, 0));
    return reply;
  };
  auto output = run_it();
  ASSERT_TRUE(output) << output.error().message();
  const auto calls = hooks_->calls();
  // Guards the unsigned size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "session_ended");
  EXPECT_EQ(calls.back(), "on_telemetry");
  const auto reports = hooks_->telemetry();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].snapshot.whole_run);
  // The hook and the caller get the same rows: the report is taken from the store once the driver
  // has finished with it.
  EXPECT_EQ(reports[0].snapshot.rows, output->telemetry.rows);
  EXPECT_TRUE(hooks_->failures().empty());
  ASSERT_EQ(model_->releases().size(), 1u);  // the driver's own, on completion
}

TEST_F(RunRouteTest, AFailedDriveIsReportedReleasedShutDownAndAnnounced) {
  for (const bool close_env : {false, true}) {
    SCOPED_TRACE(close_env ? "close_env" : "no close_env");
    // New fakes for each pass. The recorders accumulate, so reusing them would add the first
    // pass's calls and releases to the second's exact counts.
    env_ = std::make_shared<FakeEnvEndpoint>(1);
    model_ = std::make_shared<FakeModelEndpoint>();
    hooks_ = std::make_shared<RecordingHooks>();
    spec_.close_env = close_env;
    // The first reset fails: nothing has been measured yet.
    const RuntimeError failure{RuntimeError::EnvironmentFailed{
        .message = "env exploded", .operation = RouteOperation::EnvReset, .step = 0, .recoverable = false,
        .source = {}}};
    env_->on_reset = [failure](const wire::env_pb::ResetRequest&, std::size_t)
        -> std::expected<wire::env_pb::ResetResponse, RuntimeError> { return std::unexpected(failure); };
    auto output = run_it();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), failure);
    const std::string text = failure.message();

    // The whole list is compared, which also shows that session_ended is absent: a failed drive
    // leaves the announcement to run_route.
    EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"session_started", "on_telemetry", "session_failed"}));
    ASSERT_EQ(hooks_->telemetry().size(), 1u);
    EXPECT_TRUE(hooks_->telemetry()[0].snapshot.whole_run);
    EXPECT_TRUE(hooks_->telemetry()[0].snapshot.rows.empty());
    ASSERT_EQ(hooks_->failures().size(), 1u);
    EXPECT_EQ(hooks_->failures()[0].error, text);
    // Exactly one release, the one run_route builds after the failure, with the error's text as
    // its reason.
    ASSERT_EQ(model_->releases().size(), 1u);
    EXPECT_EQ(model_->releases()[0].reason, text);
    // Closing the environment depends on the spec even after a failure; the release above is sent
    // either way.
    EXPECT_EQ(env_->closes(), close_env ? 1u : 0u);
  }
}

TEST_F(RunRouteTest, ACancelledRouteCarriesTheHostsReason) {
  // Without the episode limit, the trigger below is what ends the run.
  spec_.max_episodes.reset();
  env_->on_step = [this](const wire::env_pb::StepRequest&, std::size_t index) -> StepReply {
    if (index == 2) cancel_.trigger();
    // The step still gets a normal reply after the trigger, so the failure comes from the token
    // and not from the environment.
    return env_->plain_step(index);
  };
  auto output = run_it();
  ASSERT_FALSE(output);
  const auto* cancelled = output.error().as<RuntimeError::RouteCancelled>();
  ASSERT_TRUE(cancelled) << output.error().message();
  // The text given to run_route travels through the context into the error, so the caller gets its
  // own reason back.
  EXPECT_EQ(cancelled->reason, "stopped by the host");
  EXPECT_EQ(hooks_->calls().back(), "session_failed");
}

}  // namespace run_route_test
}  // namespace tavrel::runtime
