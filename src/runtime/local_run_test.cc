// The local model run end to end: the real environment service around the
// fake vector environment on a free port of 127.0.0.1, the real engine over
// a constant native model, and what comes back from each way a run ends.
#include "runtime/local_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/spawned_task.h"
#include "env/testing/env_client_service_fixture.h"
#include "env/testing/scripted_env_service.h"
#include "model/engine/model_engine.h"
#include "model/testing/scripted_configure_hook.h"
#include "runtime/testing/constant_model_worker.h"
#include "wire/leaf_codec.h"

namespace tavrel::runtime {
namespace local_run_test {

using runtime::testing::ConstantModelWorker;
using spaces::ValueTree;

// Every lane's episode terminates at its third step; the driver then
// resets it (the fake's contract leaves resets to the runtime).
constexpr std::uint64_t kEpisodeLength = 3;

// Fixture for the runs against the fake vector environment. A test calls serve, which starts the
// server, scripts the fake and fills in options_, then adjusts options_, worker_, configure_ or
// cancel_, and calls run_local. The engine is built inside run_local from whatever worker_ and
// configure_ point at then, so a test that loops over cases swaps them before the call and reads
// their counters after it.
class LocalRunTest : public env::testing::EnvClientServiceFixture {
 protected:
  std::shared_ptr<ConstantModelWorker> worker_ = std::make_shared<ConstantModelWorker>(ValueTree::discrete(1));
  std::shared_ptr<model::testing::ScriptedConfigureHook> configure_ =
      std::make_shared<model::testing::ScriptedConfigureHook>();
  bool with_configure_ = true;
  LocalRunOptions options_;
  base::CancelSignal cancel_;

  // Serves a fake of `lanes` lanes (0: a backend reporting none, answering
  // for one lane) whose episodes last kEpisodeLength steps.
  void serve(std::uint64_t lanes = 1) {
    // The server has to be up first: the lines below use fake_ and host_port(), which belong to
    // the server just started.
    start(lanes);
    // With lanes = 0 the replies are still sized for one lane; with lanes = 2 each vector below
    // gets two entries.
    const std::uint64_t answered = std::max<std::uint64_t>(lanes, 1);
    // The counter is shared by the reset and step callbacks and outlives this call, because both
    // closures hold the shared pointer. There is one count for the whole batch, not one per lane.
    auto steps = std::make_shared<std::uint64_t>(0);
    // The callbacks capture this plain local pointer rather than this, so they go on naming the
    // fake they were installed on even after a later serve call starts another server.
    env::testing::FakeVectorEnv* fake = fake_;
    fake_->set_default_reset([fake, steps, answered](const env::testing::FakeVectorEnv::ResetCall&) {
      *steps = 0;
      env::VectorReset reset = fake->default_reset();
      reset.observations.assign(answered, ValueTree::discrete(0));
      return reset;
    });
    fake_->set_default_step([fake, steps, answered](const env::testing::FakeVectorEnv::StepCall&) {
      env::VectorStep step = fake->step_with_lengths(answered, answered, answered, answered);
      step.rewards.assign(answered, 1.0);
      // The increment comes before the comparison: the steps after a reset count 1, 2, 3, and the
      // third marks the whole batch terminated. The test is for equality, so a fourth step without
      // a reset would not report termination again.
      step.terminated.assign(answered, ++*steps == kEpisodeLength);
      return step;
    });
    options_.env_address = wire::UrlEndpoint{"tcp://" + host_port()};
    // The default for tests that set no limit of their own; the expected episode counts of 3 come
    // from here.
    options_.max_episodes = 3;
  }

  std::expected<RouteRunOutput, wire::ServiceError> run_local() {
    // A null hook stands for an engine without a configure step; the run has to manage with
    // either.
    auto engine = model::engine_new(*runtime_, worker_, with_configure_ ? configure_ : nullptr);
    return run(run_local_model(engine, options_, cancel_));
  }

  // Collects the distinct operation names of the telemetry rows. Repeated operations collapse into
  // one entry, so callers can check that an operation was recorded but not how often.
  static std::set<std::string> ops(const RouteRunOutput& output) {
    std::set<std::string> names;
    for (const auto& row : output.telemetry.rows) names.insert(row.op);
    return names;
  }
};

// Runs the same three episodes with and without close_env and expects identical results. The
// server, worker and configure hook are replaced on each pass, so that the counts checked at the
// end belong to one run alone.
TEST_F(LocalRunTest, ThreeEpisodesComeBackWithTheirTelemetryAndTheEngineClosedOnce) {
  for (const bool close_env : {false, true}) {
    SCOPED_TRACE(close_env ? "close_env" : "no close_env");
    // The second pass finds the first pass's server still running; it is stopped and dropped
    // before serve starts the next one.
    if (env_server_) {
      env_server_->stop();
      env_server_.reset();
    }
    worker_ = std::make_shared<ConstantModelWorker>(ValueTree::discrete(1));
    configure_ = std::make_shared<model::testing::ScriptedConfigureHook>();
    serve();
    options_.close_env = close_env;
    // The capture is opened before the run so that it is in place for warnings logged during the
    // shutdown, which the loop further down turns into failures.
    base::log::LogCapture capture;
    auto output = run_local();
    ASSERT_TRUE(output) << output.error().message();

    ASSERT_EQ(output->episodes.size(), 3u);
    // Three steps per episode, as scripted by serve; the cast matches the signed step count of the
    // episode record.
    for (const auto& episode : output->episodes) EXPECT_EQ(episode.steps, static_cast<std::int64_t>(kEpisodeLength));
    EXPECT_EQ(output->session_id, fmt::format("local-{}", ::getpid()));
    EXPECT_EQ(output->env_id.size(), 36u);
    EXPECT_TRUE(output->telemetry.whole_run);
    const auto names = ops(*output);
    for (const char* op : {"env.reset", "env.step", "model.predict", "runner.round"}) {
      EXPECT_TRUE(names.contains(op)) << op;
    }
    EXPECT_EQ(worker_->closes(), 1u);
    // One end per episode: three episodes, three calls, with no extra one from closing the engine.
    EXPECT_EQ(worker_->episode_ends(), 3u);
    // The route shutdown's close (when asked for) went through in time.
    for (const auto& event : capture.at_level(base::log::Level::Warn)) ADD_FAILURE() << event.message;
    // Every reset and step carries the local run's 300 s bound.
    for (const auto& call : fake_->reset_calls()) EXPECT_EQ(call.timeout_ms, 300'000);
    for (const auto& call : fake_->step_calls()) EXPECT_EQ(call.timeout_ms, 300'000);
    ASSERT_EQ(configure_->calls().size(), 1u);
    // The model is configured with the same environment id that the result reports.
    EXPECT_EQ(configure_->calls().back().env_id, output->env_id);
  }
}

// A run started on a strand of its own (as base::SpawnedTask starts one)
// reaches its end like one awaited in place.
TEST_F(LocalRunTest, ARunSpawnedOnAStrandEndsLikeOneAwaitedInPlace) {
  serve();
  auto engine = model::engine_new(*runtime_, worker_, configure_);
  auto task = base::SpawnedTask<std::expected<RouteRunOutput, wire::ServiceError>>::start(
      runtime_->executor(), run_local_model(engine, options_, cancel_));
  // The lambda captures by reference and its closure is a temporary. That works because the
  // temporary lives until the end of the full expression, and run returns the coroutine's bool
  // within that expression.
  const bool ended = run([&]() -> asio::awaitable<bool> {
    co_return co_await task.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }());
  ASSERT_TRUE(ended) << "the run did not end within 20 s";
  // The result is taken only after the wait has reported the end; the assertion above leaves the
  // test otherwise.
  auto output = task.take();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->episodes.size(), 3u);
  EXPECT_EQ(worker_->closes(), 1u);
}

// The environment service refuses a backend without lanes, so a scripted
// server stands in for an environment whose contract reports 0 lanes.
class LocalRunScriptedTest : public env::testing::ScriptedServerFixture {};

// The contract says 0 lanes, yet the run must send one episode id per step and report its episodes
// on lane 0. The scripted server supplies the handshake with that contract and answers requests
// through the responder.
TEST_F(LocalRunScriptedTest, AnEnvironmentReportingNoLanesIsDrivenAsOne) {
  wire::EnvContract contract;
  contract.id = "no-lanes";
  contract.action_space = spaces::testing::discrete_record(2);
  contract.observation_space = spaces::testing::discrete_record(2);
  contract.num_envs = 0;
  wire::env_pb::HandshakeResponse handshake = env::testing::good_reply(0);
  handshake.env_contract = wire::contract_to_wire(contract);
  service_->set_handshake(std::move(handshake));
  // The observation is encoded once, as a batch of one lane, and the same encoded value serves
  // resets and steps.
  const std::vector<ValueTree> one_lane{ValueTree::discrete(0)};
  auto observation = wire::encode_space_value(one_lane, *contract.observation_space);
  ASSERT_TRUE(observation) << observation.error().message();
  // The closure keeps its own copy of the encoded value. It starts from the reply matching the
  // request and fills in what a one-lane environment would send: an observation for a reset, an
  // observation and a single reward for a step.
  service_->set_responder([observation = *observation](const wire::env_pb::JoinRequest& request) {
    wire::env_pb::JoinResponse reply = env::testing::ScriptedEnvService::matching_reply(request);
    if (auto* reset = std::get_if<wire::env_pb::ResetResponse>(&reply.kind)) reset->observation = observation;
    if (auto* step = std::get_if<wire::env_pb::StepResponse>(&reply.kind)) {
      step->observation = observation;
      step->rewards = {1.0};
    }
    return reply;
  });

  auto worker = std::make_shared<ConstantModelWorker>(ValueTree::discrete(1));
  LocalRunOptions options;
  options.env_address = wire::UrlEndpoint{"tcp://" + host_port()};
  options.max_episodes = 2;
  options.max_episode_steps = 2;  // the runtime ends each episode itself
  // This engine gets no configure hook, and the fresh signal is not triggered, so the episode
  // limit ends the run.
  auto output = run(run_local_model(model::engine_new(*runtime_, worker), options, base::CancelSignal()));
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->episodes.size(), 2u);
  for (const auto& episode : output->episodes) {
    EXPECT_EQ(episode.env_index, 0);
    // The step limit of 2 cuts the episode off, which is recorded as a truncation.
    EXPECT_TRUE(episode.truncated);
  }
  // Every step sent one lane's episode id.
  for (const auto& request : service_->requests_seen()) {
    if (const auto* step = std::get_if<wire::env_pb::StepRequest>(&request.kind)) {
      EXPECT_EQ(step->episode_ids.size(), 1u);
    }
  }
}

// The same requested horizon of 8 is run twice against one server. With a configure hook the
// worker sees 8 in its predicts; without one it sees 1, so the option alone does not change what
// the model is asked for.
TEST_F(LocalRunTest, TheHorizonReachesTheModelOnlyThroughAConfigureHook) {
  serve();
  options_.max_episodes = 1;
  options_.execution_horizon = 8;
  for (const bool configure : {true, false}) {
    SCOPED_TRACE(configure ? "with a configure hook" : "without one");
    with_configure_ = configure;
    // A new worker for each case, since horizons() would otherwise mix the values of both runs.
    worker_ = std::make_shared<ConstantModelWorker>(ValueTree::discrete(1));
    auto output = run_local();
    ASSERT_TRUE(output) << output.error().message();
    const auto horizons = worker_->horizons();
    // Without this check the loop below would pass on a worker that was not asked to predict at
    // all.
    ASSERT_FALSE(horizons.empty());
    for (auto h : horizons) EXPECT_EQ(h, configure ? 8u : 1u);
  }
}

// Covers the four combinations of a run and an engine close that succeed or fail. A lone failure
// is returned as it is; when both fail, one error carries the run's failure first and the close's
// after it. In each case the engine is closed exactly once.
TEST_F(LocalRunTest, TheRunAndTheEngineCloseAreMergedIntoOneResult) {
  const wire::ServiceError close_failure = wire::ServiceError::internal("on_close exploded");
  // Action 7 is outside Discrete(2): the local model endpoint refuses it.
  const std::string driver_failure = "model endpoint local-model request failed: ";
  struct Case {
    const char* name;
    bool bad_action;
    bool close_fails;
    std::string error_prefix;  // empty: success
  };
  const Case cases[] = {
      {"both succeed", false, false, ""},
      {"only the close fails", false, true, "internal error: on_close exploded"},
      {"only the run fails", true, false, "internal error: " + driver_failure},
      {"both fail", true, true, "internal error: local model run failed: internal error: " + driver_failure},
  };
  serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture capture;
    // The action is what makes the run fail: 1 lies in Discrete(2), whose values are 0 and 1, and
    // 7 does not.
    worker_ = std::make_shared<ConstantModelWorker>(ValueTree::discrete(c.bad_action ? 7 : 1));
    if (c.close_fails) worker_->close_error = close_failure;
    auto output = run_local();
    EXPECT_EQ(worker_->closes(), 1u);
    const auto dropped =
        capture.with_message("engine close failed after a completed run; its completed episodes are dropped");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(output) << output.error().message();
      EXPECT_TRUE(dropped.empty());
      // The checks below are for failed runs, so the successful case ends here.
      continue;
    }
    ASSERT_FALSE(output);
    const std::string text = output.error().message();
    // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
    if (c.bad_action) {
      EXPECT_NE(text.find("model action for lane 0 does not match the action space"), std::string::npos) << text;
    }
    if (c.bad_action && c.close_fails) {
      EXPECT_NE(text.find("; close hook failed: internal error: on_close exploded"), std::string::npos) << text;
    }
    // After a completed run the close error comes back unwrapped, and the warning counts the
    // episodes lost with it: three, the limit set by serve. When the run itself failed, no such
    // warning is expected.
    if (c.close_fails && !c.bad_action) {
      EXPECT_EQ(output.error(), close_failure);
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].level, base::log::Level::Warn);
      EXPECT_EQ(dropped[0].field("episodes"), "3");
    } else {
      EXPECT_TRUE(dropped.empty());
    }
  }
}

// A limit of 0 is rejected only once the environment has been reached and the model configured:
// the configure hook has run, but no reset was sent. The engine is still closed.
TEST_F(LocalRunTest, AnInvalidSpecFailsAfterTheResolveWithoutAReset) {
  serve();
  options_.max_episodes = 0;
  auto output = run_local();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "internal error: invalid runtime session spec: runtime max_episodes must be greater than zero when set");
  EXPECT_EQ(configure_->calls().size(), 1u);
  EXPECT_TRUE(fake_->reset_calls().empty());
  EXPECT_EQ(worker_->closes(), 1u);
}

TEST_F(LocalRunTest, ARefusedAddressIsAConnectionErrorAndTheEngineIsClosed) {
  // A port that was bound and given back: nothing listens there now.
  serve();
  // The address is read while the server is running, because the next lines stop and destroy it.
  const std::string address = host_port();
  env_server_->stop();
  env_server_.reset();
  options_.env_address = wire::UrlEndpoint{"tcp://" + address};
  auto output = run_local();
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is<wire::ServiceError::Connection>())
      << output.error().message();
  // The failure comes before the model is configured, yet the engine, handed over with the run, is
  // closed all the same.
  EXPECT_TRUE(configure_->calls().empty());
  EXPECT_EQ(worker_->closes(), 1u);
}

// Cancels from inside the fifth predict. With the episode limit removed, the cancellation is what
// ends the run, and its reason must appear in the error.
TEST_F(LocalRunTest, CancellingEndsTheRunAfterTheShutdownAndTheClose) {
  serve();
  options_.max_episodes.reset();
  options_.close_env = true;
  // The hook holds a copy of the signal; the test relies on triggering the copy being seen by the
  // run, which was given cancel_.
  worker_->on_predict = [cancel = cancel_](std::uint64_t n) {
    if (n == 5) cancel.trigger();
  };
  auto output = run_local();
  ASSERT_FALSE(output);
  const std::string text = output.error().message();
  EXPECT_EQ(text.rfind("internal error: route ", 0), 0u) << text;
  EXPECT_NE(text.find(": interrupted by the host (signal)"), std::string::npos) << text;
  EXPECT_EQ(worker_->closes(), 1u);
}

// A signal that is already triggered does not prevent the setup: the error names step 0, the state
// before any environment step, and the configure hook has been called once.
TEST_F(LocalRunTest, ATokenCancelledBeforeTheRunStopsItOnlyOnceDrivingStarts) {
  serve();
  cancel_.trigger();
  auto output = run_local();
  ASSERT_FALSE(output);
  EXPECT_NE(output.error().message().find("cancelled at runtime step 0: interrupted by the host (signal)"),
            std::string::npos)
      << output.error().message();
  // The connect, the handshake and the resolve ran to their end.
  EXPECT_EQ(configure_->calls().size(), 1u);
  EXPECT_EQ(worker_->closes(), 1u);
}

// Each contract lacks an action space. The second also has an autoreset mode that does not
// convert, and its error names the mode, which shows that the conversion is checked before the
// action space.
TEST(LocalRunContract, TheContractMustConvertAndHaveAnActionSpace) {
  wire::EnvContract no_action;
  no_action.id = "E";
  no_action.observation_space = spaces::testing::discrete_record(2);
  wire::core_pb::EnvContract bad_mode = wire::contract_to_wire(no_action);
  bad_mode.autoreset_mode = 9;

  auto missing = local_run_contract(wire::contract_to_wire(no_action));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "internal error: env contract has no action_space; a model cannot encode actions without it");
  auto unconvertible = local_run_contract(bad_mode);
  ASSERT_FALSE(unconvertible);
  EXPECT_EQ(unconvertible.error().message(),
            "internal error: invalid spaces spec from env: decode error: unknown autoreset mode 9");
}

}  // namespace local_run_test
}  // namespace tavrel::runtime
