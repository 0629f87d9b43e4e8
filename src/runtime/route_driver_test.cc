// The route driver over scripted endpoints: the order of hook calls, the
// records they get, the requests the endpoints see, the run output, and
// how timeouts, cancellation, failures and failing hooks end a route.
#include "runtime/route_driver.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "runtime/lane_seeds.h"
#include "runtime/runtime_log_targets.h"
#include "runtime/testing/route_fakes.h"

namespace tavrel::runtime {
namespace route_driver_test {

using namespace std::chrono_literals;
using runtime::testing::completion_on;
using runtime::testing::FakeEnvEndpoint;
using runtime::testing::FakeModelEndpoint;
using runtime::testing::int_infos;
using runtime::testing::RecordingHooks;
using runtime::testing::tagged_value;
using runtime::testing::value_tag;
using wire::core_pb::WireAutoresetMode;
using StepReply = std::expected<wire::env_pb::StepResponse, RuntimeError>;

// The second member is nanoseconds, so this is sixty seconds: far longer than a fake call takes,
// and sent in the requests as 60'000 ms. A test about a deadline replaces just the one timeout it
// needs.
constexpr Duration kLongTimeout{60, 0};

// A test edits spec_, scripts the fakes, then calls drive(), which builds the context and a new
// route state from those members and blocks until the route is over; the fakes, hooks_ and store_
// are inspected afterwards. The order matters: the number of lanes has to be settled before env()
// is first called, and nothing changed in spec_ after drive() can affect the finished run. A test
// that drives more than once has to replace whichever fakes and records it counts.
class RouteDriverTest : public base::RuntimeFixture {
 protected:
  // One lane, DISABLED, one episode, every timeout long.
  RuntimeSessionSpec spec_ = [] {
    RuntimeSessionSpec spec;
    spec.session_id = "abc";
    spec.env_id = "E";
    spec.env_component_id = "env-c";
    spec.model_component_id = "model-c";
    spec.num_envs = 1;
    spec.env_contract.num_envs = 1;
    spec.env_contract.autoreset_mode = static_cast<std::int32_t>(WireAutoresetMode::DISABLED);
    spec.max_episodes = 1;
    spec.env_reset_timeout = kLongTimeout;
    spec.model_predict_timeout = kLongTimeout;
    spec.env_step_timeout = kLongTimeout;
    spec.route_shutdown_timeout = Duration{5, 0};
    return spec;
  }();
  // Wall time starts at 1'000 s and stands still until a test or a fake moves it, which makes
  // durations and the seconds cap exact. The deadlines of guarded calls do not depend on it: the
  // timeout tests below never move this clock and still expect the timeout.
  base::ManualClock clock_{base::WallTime{1'000, 0}, std::chrono::steady_clock::time_point{}};
  // Left null until env() is called, because the fake is given the lane count when it is made.
  std::shared_ptr<FakeEnvEndpoint> env_;
  std::shared_ptr<FakeModelEndpoint> model_ = std::make_shared<FakeModelEndpoint>();
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  // What the route gets instead of hooks_, when set.
  std::shared_ptr<RuntimeHooks> installed_hooks_;
  // Copies go into the context and into drive_route, and they share one state with this member: a
  // script that triggers cancel_ in the middle of a step ends the running route.
  base::CancelSignal cancel_;
  std::string cancel_reason_{kDefaultCancelReason};
  // Emplaced anew by each drive(), since drive_route wants a state fresh from the spec. It stays
  // alive after the run, so a test can still read what the route remembered.
  std::optional<RouteState> route_;
  // Not emptied between two drives of one test. Samples would add up, so the tests that loop over
  // cases and read telemetry clear the map at the start of each case.
  TelemetryStore store_;
  // The background predict's endpoint and allowance (off by default).
  std::shared_ptr<FakeModelEndpoint> owned_;
  std::uint32_t allowance_ = 0;
  std::optional<RouteContext> context_;

  // The lane count stands in two places, the spec and its environment contract, and both are set
  // here so that they agree. Call it before env(): a fake that already exists keeps the lane count
  // it was made with.
  void lanes(std::uint64_t n, WireAutoresetMode mode) {
    spec_.num_envs = n;
    spec_.env_contract.num_envs = static_cast<std::uint32_t>(n);
    spec_.env_contract.autoreset_mode = static_cast<std::int32_t>(mode);
  }

  // Makes the environment on first use and hands back the same one afterwards. Resetting env_
  // therefore gives the next caller a fake without script or recorded requests, which is how tests
  // separate one drive from the next.
  FakeEnvEndpoint& env() {
    if (!env_) env_ = std::make_shared<FakeEnvEndpoint>(spec_.num_envs, &clock_);
    return *env_;
  }

  // The episode on lane 0 ends at the steps numbered (from 0) in `ends`.
  void end_lane0_at(std::vector<std::size_t> ends) {
    // The script captures `this` and reaches the fake through the member. A captured copy of env_
    // would make the fake own itself, and the use_count wait in TearDown could not reach 1. `ends`
    // is captured by value because the script outlives this call.
    env().on_step = [this, ends](const wire::env_pb::StepRequest& request, std::size_t index) -> StepReply {
      auto reply = env_->plain_step(index);
      if (std::find(ends.begin(), ends.end(), index) != ends.end()) {
        // The record is made from the step request at hand, so an end after a reset is built from
        // the new episode's request and not from the first one's. With ends {1, 2} the first
        // episode lasts two steps and the second lasts one.
        reply.completed_episodes.push_back(completion_on(request, 0));
      }
      return reply;
    };
  }

  // Runs one route to its end on the calling thread's behalf and returns its output or error. The
  // context, the state and the store are fixture members, not locals, because the coroutine only
  // refers to them and because tests look at them once it is done.
  std::expected<RouteRunOutput, RuntimeError> drive() {
    env();
    // Emplacing destroys the context of an earlier drive, and with it that context's hold on the
    // earlier fakes.
    context_.emplace(RouteContext{
        .spec = spec_,
        .env = env_,
        .cancel_reason = cancel_reason_,
        .model = model_,
        .hooks = installed_hooks_ ? installed_hooks_ : hooks_,
        .action_space = std::make_shared<wire::spaces_pb::SpaceSpec>(),
        .observation_space = std::make_shared<wire::spaces_pb::SpaceSpec>(),
        .owned_model = owned_,
        .background_predict_allowance = allowance_,
        .cancel = cancel_,
    });
    route_.emplace(spec_, clock_);
    return run(drive_route(*context_, *route_, store_, cancel_));
  }

  // A call the driver dropped (a timeout) may still be winding down on the
  // runtime: open every latch and wait until the calls have let go of
  // their endpoints, so nothing is left suspended when the runtime goes.
  void TearDown() override {
    // The order counts. The latches open first, so that held calls can finish; then the context
    // goes, which drops its own shares of the endpoints; only then does a use_count above 1 mean
    // that a call is still running. A null owned_ has a use_count of 0 and does not hold up the
    // wait. The loop gives up after 5'000 sleeps of at least 1 ms, so a stuck call costs some
    // seconds and not a hung test run.
    for (auto* latch : {&env().reset_pacing.latch, &env().step_pacing.latch, &model_->predict_pacing.latch}) {
      if (*latch) (*latch)->trigger();
    }
    context_.reset();
    for (int i = 0; i < 5000 && (env_.use_count() > 1 || model_.use_count() > 1 || owned_.use_count() > 1); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // Takes the first row of the whole-run snapshot that matches both names. An operation that was
  // never measured has no row and gives 0, so a test can use the result without first asking
  // whether the row exists.
  std::uint64_t telemetry_count(std::string_view op, std::string_view metric = "rpc.total") {
    const TelemetrySnapshot snapshot = whole_run_snapshot(store_);
    for (const auto& row : snapshot.rows) {
      if (row.op == op && row.metric == metric) return row.count;
    }
    return 0;
  }
};

// The hook calls of one round in order. `observe` is false for the round that completes the run:
// the episode boundaries come before the observation stage, so that round ends after
// step_completed.
std::vector<std::string> round_calls(bool observe) {
  std::vector<std::string> calls{"transform_action", "action_received", "step_completed"};
  if (observe) calls.insert(calls.end(), {"transform_observation", "observation_emitted"});
  return calls;
}

// The episode ends at step index 1, which makes two rounds. Expected are five calls for the start,
// five for the first round, three for the last one and two for the end of the route.
TEST_F(RouteDriverTest, OneEpisodeOnOneLaneRunsTheWholeLifecycleInOrder) {
  end_lane0_at({1});
  // 12.6 ms is chosen to show rounding: the log message has to say 13ms, where cutting off the
  // fraction would give 12ms.
  env().reset_pacing.takes = 12'600us;
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();

  std::vector<std::string> expected{"session_started", "log", "episode_started", "transform_observation",
                                    "observation_emitted"};
  for (const auto& c : round_calls(true)) expected.push_back(c);
  for (const auto& c : round_calls(false)) expected.push_back(c);
  expected.insert(expected.end(), {"episode_completed", "session_ended"});
  EXPECT_EQ(hooks_->calls(), expected);

  ASSERT_EQ(hooks_->logs().size(), 1u);
  EXPECT_EQ(hooks_->logs()[0].message, "env reset complete in 13ms (1 episode(s) ready)");
  EXPECT_EQ(hooks_->logs()[0].source, "runtime");
  EXPECT_EQ(hooks_->logs()[0].level, 1);

  EXPECT_EQ(output->session_id, "abc");
  EXPECT_EQ(output->env_id, "E");
  EXPECT_EQ(output->round_count, 2);
  EXPECT_EQ(output->completed_count, 1);
  ASSERT_EQ(output->episodes.size(), 1u);
  EXPECT_EQ(output->episodes[0].ordinal, 1);
  // The 7 steps and 250 ms come from the completion record the fake environment reports. The
  // driver itself saw two steps, and its clock did not advance by 250 ms, so these values show
  // that the environment's figures are kept.
  EXPECT_EQ(output->episodes[0].steps, 7);
  EXPECT_EQ(output->episodes[0].duration_ms, 250);
  EXPECT_TRUE(output->episodes[0].terminated);
  EXPECT_TRUE(output->telemetry.whole_run);

  ASSERT_EQ(model_->releases().size(), 1u);
  EXPECT_EQ(model_->releases()[0].reason, "completed requested episodes");
  EXPECT_EQ(env_->closes(), 0u);  // close_env is off
  ASSERT_EQ(hooks_->ended().size(), 1u);
  EXPECT_EQ(hooks_->ended()[0].reason, "completed requested episodes");
  EXPECT_EQ(hooks_->ended()[0].round_count, 2);

  // One reset (the route ended before resetting the finished lane), one
  // predict per round, every runner sample taken.
  EXPECT_EQ(env_->resets().size(), 1u);
  EXPECT_EQ(model_->predicts().size(), 2u);
  EXPECT_EQ(telemetry_count("env.reset"), 1u);
  EXPECT_EQ(telemetry_count("env.step"), 2u);
  EXPECT_EQ(telemetry_count("model.predict"), 2u);
  EXPECT_EQ(telemetry_count("runner.round"), 2u);
  EXPECT_EQ(telemetry_count("runner.transform_action"), 2u);
  // Two observation stages for two rounds: one after the initial reset and one after the first
  // step. The second step completes the run before its stage would start.
  EXPECT_EQ(telemetry_count("runner.transform_observation"), 2u);
}

// With ends {1, 2} and two episodes wanted, the route makes three steps: indexes 0 and 1 in the
// first episode, a driver reset, then index 2 in the second. Each reply of the fake model holds a
// single frame here, so there are also three predicts.
TEST_F(RouteDriverTest, RecordsCarryTheStepNumbersObservationsAndActions) {
  spec_.max_episodes = 2;
  end_lane0_at({1, 2});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();

  // Step numbers count from 1 again in the episode after the reset.
  std::vector<std::uint64_t> steps;
  for (const auto& action : hooks_->actions()) steps.push_back(action.runtime_step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 1}));
  // Model tags read act-, the index of the predict, then the index of the frame in its reply, both
  // from 0. This is the only frame of the second predict.
  EXPECT_EQ(value_tag(hooks_->actions()[1].action), "act-1-0");

  // The observation stages: the reset, the plain step, the driver reset.
  const auto observations = hooks_->observations();
  // Neither step that ends an episode shows up here. After step index 1 the stage is built from
  // the new reset's observation, and step index 2 completes the run.
  ASSERT_EQ(observations.size(), 3u);
  EXPECT_EQ(value_tag(observations[0].raw_observation), "reset-0");
  EXPECT_TRUE(observations[0].from_reset);
  EXPECT_EQ(value_tag(observations[1].raw_observation), "step-0");
  EXPECT_FALSE(observations[1].from_reset);
  EXPECT_FALSE(observations[1].infos);
  EXPECT_EQ(value_tag(observations[2].raw_observation), "reset-1");
  EXPECT_TRUE(observations[2].from_reset);
  EXPECT_EQ(observations[2].infos, int_infos("reset", 1));

  // The predict requests follow the observations, named by their kind.
  const auto predicts = model_->predicts();
  ASSERT_EQ(predicts.size(), 3u);
  EXPECT_EQ(value_tag(predicts[1].observation), "step-0");
  EXPECT_NE(predicts[1].context->request_id.find(":step_observation:"), std::string::npos);
  // The third predict also comes after a step, but the driver reset the lane in between. The
  // request is named after the observation it carries, not after the call that preceded the
  // episode's end.
  EXPECT_NE(predicts[2].context->request_id.find(":reset_observation:"), std::string::npos);

  // The step requests carry the lane's episode id, the new one after the
  // reset, and the step timeout.
  const auto resets = env_->resets();
  const auto steps_sent = env_->steps();
  ASSERT_EQ(resets.size(), 2u);
  ASSERT_EQ(steps_sent.size(), 3u);
  EXPECT_EQ(steps_sent[0].episode_ids, resets[0].episode_ids);
  EXPECT_EQ(steps_sent[2].episode_ids, resets[1].episode_ids);
  EXPECT_NE(resets[0].episode_ids, resets[1].episode_ids);
  EXPECT_EQ(steps_sent[0].timeout_ms, 60'000u);
  EXPECT_EQ(resets[0].timeout_ms, 60'000u);
  // An empty list stands for all lanes. The one finished lane is the whole route here, so the
  // driver sends no index for it.
  EXPECT_TRUE(resets[1].env_indices.empty());

  const auto started = hooks_->started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(started[0].follow_up);
  EXPECT_TRUE(started[1].follow_up);
  EXPECT_EQ(started[1].label, "ep-000002");
}

// Four lanes under NEXT_STEP. Step 1 ends lanes 0-2, step 3 lane 3; every
// step reply carries infos {"s": n}.
class NextStepRouteTest : public RouteDriverTest {
 protected:
  // lanes() has to come before env(), which creates the fake with the lane count of that moment.
  // One test below also calls this by hand to rebuild the scripted environment for a second drive.
  void SetUp() override {
    lanes(4, WireAutoresetMode::NEXT_STEP);
    env().on_step = [this](const wire::env_pb::StepRequest& request, std::size_t index) -> StepReply {
      auto reply = env_->plain_step(index);
      reply.infos = int_infos("s", static_cast<std::int64_t>(index));
      if (index == 1) {
        // All three records are in one reply, in lane order, so the driver has to deal with
        // several ends at a single boundary.
        for (std::uint32_t lane : {0u, 1u, 2u}) reply.completed_episodes.push_back(completion_on(request, lane));
      }
      if (index == 3) reply.completed_episodes.push_back(completion_on(request, 3));
      return reply;
    };
  }
};

// The limit of 2 is passed within one reply: all three records are counted, reported and kept
// before the driver decides that the run is complete. So completed_count can exceed max_episodes,
// by up to the number of lanes less one.
TEST_F(NextStepRouteTest, ThreeLanesEndingInOneStepAreAllCountedPastTheLimit) {
  spec_.max_episodes = 2;
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->completed_count, 3);
  EXPECT_EQ(output->episodes.size(), 3u);
  EXPECT_EQ(hooks_->completed().size(), 3u);

  const auto initial_ids = env_->resets()[0].episode_ids;
  // One eviction covers the whole boundary and names the three finished episodes. Lane 3, still in
  // its first episode, must not be in it, or the model would be told to drop the state of a
  // running episode.
  ASSERT_EQ(model_->evictions().size(), 1u);
  EXPECT_EQ(model_->evictions()[0].episode_ids,
            (std::vector<std::string>{initial_ids[0], initial_ids[1], initial_ids[2]}));
  EXPECT_EQ(env_->resets().size(), 1u);  // the environment resets its own lanes
}

// Three episodes end at step index 1 and the fourth at index 3, so a limit of 4 gives exactly four
// steps. Index 2 is the step that carries the new ids of lanes 0 to 2 while lane 3 keeps its first
// one.
TEST_F(NextStepRouteTest, NewEpisodesTravelWithTheNextStepAndStartWhenItIsAnswered) {
  spec_.max_episodes = 4;
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->completed_count, 4);

  const auto initial_ids = env_->resets()[0].episode_ids;
  const auto steps = env_->steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].episode_ids, initial_ids);
  for (std::size_t lane = 0; lane < 3; ++lane) EXPECT_NE(steps[2].episode_ids[lane], initial_ids[lane]);
  EXPECT_EQ(steps[2].episode_ids[3], initial_ids[3]);
  EXPECT_EQ(steps[3].episode_ids, steps[2].episode_ids);

  // The three follow-ups start after step 2's step_completed, before its
  // observation stage.
  const auto started = hooks_->started();
  // Four starts from the initial reset and three follow-ups. Entries 4 to 6 belong to lanes 0 to
  // 2, hence the i - 4 below.
  ASSERT_EQ(started.size(), 7u);
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_TRUE(started[i].follow_up);
    EXPECT_EQ(started[i].episode_id, steps[2].episode_ids[i - 4]);
  }
  const auto calls = hooks_->calls();
  std::vector<std::size_t> step_completed_at;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "step_completed") step_completed_at.push_back(i);
  }
  ASSERT_EQ(step_completed_at.size(), 4u);
  EXPECT_EQ(calls[step_completed_at[2] + 1], "episode_started");
  // One place after step_completed comes the first of three episode_started calls, so the
  // observation stage begins four places after it.
  EXPECT_EQ(calls[step_completed_at[2] + 4], "transform_observation");

  // Each step's infos reach exactly one record: the observation record
  // only for the step that opened the pending episodes.
  const auto step_records = hooks_->step_records();
  const auto observations = hooks_->observations();
  ASSERT_EQ(step_records.size(), 4u);
  ASSERT_EQ(observations.size(), 4u);  // the reset's and steps 0-2's
  // The two records split the infos between them: a plain step's go to the step record, those of
  // the step that opened new episodes to the observation record. The EXPECT_NE demands exactly one
  // holder, so it fails if the infos are lost as well as if they appear twice.
  for (std::int64_t n = 0; n < 4; ++n) {
    const auto infos = int_infos("s", n);
    const bool in_step = step_records[n].infos == infos;
    const bool in_observation =
        std::any_of(observations.begin(), observations.end(), [&](const auto& o) { return o.infos == infos; });
    EXPECT_NE(in_step, in_observation) << "step " << n;
    EXPECT_EQ(in_observation, n == 2) << "step " << n;
  }
}

// Plain NoopHooks let the driver skip the round's records; what the
// endpoints see, the run's output and the telemetry keys must not change.
TEST_F(NextStepRouteTest, HooksThatChangeNothingLeaveTheEndpointsAndTheOutputAsTheyWere) {
  // Holds what must be equal between the two drives. Telemetry is compared by the names of its
  // rows only, since measured times may differ from run to run.
  struct Seen {
    std::vector<std::string> predicted, stepped;
    std::vector<std::size_t> step_lanes;
    std::int64_t completed = 0, rounds = 0;
    std::vector<std::string> telemetry;
    bool operator==(const Seen&) const = default;
  };
  // A null argument makes drive() fall back to hooks_, the recording ones, which gives the
  // reference run.
  auto drive_once = [this](std::shared_ptr<RuntimeHooks> hooks) {
    installed_hooks_ = std::move(hooks);
    // The old fake has to go before SetUp(), or env() would return it together with the steps it
    // has already recorded. The model and the telemetry map are renewed for the same reason.
    env_.reset();
    SetUp();
    model_ = std::make_shared<FakeModelEndpoint>();
    store_.locked([](TelemetryMap& map) { map.clear(); });
    spec_.max_episodes = 4;
    auto output = drive();
    // EXPECT and not ASSERT: the fatal macros return without a value, which a lambda returning
    // Seen does not allow. That is why the output is tested again before it is read.
    EXPECT_TRUE(output) << output.error().message();
    Seen seen;
    for (const auto& predict : model_->predicts()) seen.predicted.push_back(value_tag(predict.observation));
    for (const auto& step : env_->steps()) {
      seen.stepped.push_back(value_tag(step.action));
      seen.step_lanes.push_back(step.episode_ids.size());
    }
    if (output) {
      seen.completed = output->completed_count;
      seen.rounds = output->round_count;
    }
    for (const auto& row : whole_run_snapshot(store_).rows) seen.telemetry.push_back(row.op + "/" + row.metric);
    return seen;
  };
  const Seen recorded = drive_once(nullptr);
  const Seen plain = drive_once(std::make_shared<NoopHooks>());
  EXPECT_EQ(plain, recorded);
  // Two runs that both did nothing would also be equal. These checks make sure that the plain run
  // really completed its episodes, sent actions and has rows for both transforms.
  EXPECT_EQ(plain.completed, 4);
  EXPECT_FALSE(plain.stepped.empty());
  EXPECT_NE(std::find(plain.telemetry.begin(), plain.telemetry.end(), "runner.transform_action/rpc.total"),
            plain.telemetry.end());
  EXPECT_NE(std::find(plain.telemetry.begin(), plain.telemetry.end(), "runner.transform_observation/rpc.total"),
            plain.telemetry.end());
}

// The cap of 3 ends the first episode after step indexes 0 to 2, although the environment reports
// no end. The driver resets the lane, and indexes 3 to 5 form the second episode, which completes
// the run without another reset.
TEST_F(RouteDriverTest, StepCapTruncatesAndTheDriverResetsTheLane) {
  spec_.max_episode_steps = 3;
  spec_.max_episodes = 2;
  // Two seconds of wall clock pass during the third step.
  env().on_step = [this](const wire::env_pb::StepRequest&, std::size_t index) -> StepReply {
    // Moves the wall clock from 1'000 s to 1'002 s while the last step of the first episode runs,
    // so the episode's duration is 2'000 ms.
    if (index == 2) clock_.set_wall(base::WallTime{1'002, 0});
    return env_->plain_step(index);
  };
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();

  ASSERT_EQ(output->episodes.size(), 2u);
  const CompletedEpisode& first = output->episodes[0];
  EXPECT_TRUE(first.truncated);
  EXPECT_FALSE(first.terminated);
  EXPECT_FALSE(first.seed);
  EXPECT_EQ(first.steps, 3);
  EXPECT_EQ(first.cumulative_reward, 3.0);
  EXPECT_EQ(first.duration_ms, 2'000);  // from the episode's start to the check's now
  EXPECT_EQ(first.success, EpisodeSuccess::Unknown);

  EXPECT_EQ(env_->steps().size(), 6u);
  EXPECT_EQ(env_->resets().size(), 2u);
  EXPECT_TRUE(hooks_->started()[1].follow_up);
  // The runtime's truncation is evicted like any other end.
  ASSERT_EQ(model_->evictions().size(), 2u);
  EXPECT_EQ(model_->evictions()[0].episode_ids, env_->resets()[0].episode_ids);
}

// A hundred thousand rounds: too long for every CI run.
class RouteDriverSlow : public RouteDriverTest {};

// spec_ sets no max_episode_steps, so the driver's own limit applies. With one lane and one
// episode, the step count and the round count are the same number.
TEST_F(RouteDriverSlow, WithoutAStepCapTheDriverTruncatesAtTheDefault) {
  // The environment never ends an episode.
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->episodes.size(), 1u);
  EXPECT_TRUE(output->episodes[0].truncated);
  EXPECT_EQ(output->episodes[0].steps, 100'000);
  EXPECT_EQ(output->round_count, 100'000);
}

TEST_F(RouteDriverTest, SecondsCapOnTheInjectedWallClock) {
  spec_.max_episode_seconds = 0.5;
  // 0.2 s of wall clock per step: the third reply arrives 0.6 s in.
  env().on_step = [this](const wire::env_pb::StepRequest&, std::size_t index) -> StepReply {
    // Sets absolute times: 0.2 s, 0.4 s and 0.6 s after the start. At 0.4 s the cap of 0.5 s is
    // not reached, at 0.6 s it is, so the third step ends the episode. The product is in
    // nanoseconds and stays below a full second for the three steps used.
    clock_.set_wall(base::WallTime{1'000, static_cast<std::uint32_t>(200'000'000 * (index + 1))});
    return env_->plain_step(index);
  };
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->episodes.size(), 1u);
  EXPECT_TRUE(output->episodes[0].truncated);
  EXPECT_EQ(output->episodes[0].steps, 3);
  EXPECT_EQ(output->episodes[0].duration_ms, 600);
}

// The cap and the environment's own end fall on the same step. If the driver added its truncation
// to the environment's record, the episode would be counted twice.
TEST_F(RouteDriverTest, AnEnvironmentEndAtTheCapLeavesOnlyTheEnvironmentsRecord) {
  spec_.max_episode_steps = 2;
  end_lane0_at({1});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->completed_count, 1);
  ASSERT_EQ(output->episodes.size(), 1u);
  EXPECT_TRUE(output->episodes[0].terminated);
  EXPECT_EQ(output->episodes[0].steps, 7);  // the environment's count, not the lane's 2
}

TEST_F(RouteDriverTest, WithoutMaxEpisodesNothingIsPushedButEpisodesAreReportedAndEvicted) {
  spec_.max_episodes.reset();
  // The route runs until it is cancelled, here from the third step.
  env().on_step = [this](const wire::env_pb::StepRequest& request, std::size_t index) -> StepReply {
    auto reply = env_->plain_step(index);
    reply.completed_episodes.push_back(completion_on(request, 0));
    // The token fires while the third step is being answered. Either the guard drops that reply or
    // the next round's check ends the route after it was handled, so two or three episodes are
    // reported; the check below therefore asks for at least two.
    if (index == 2) cancel_.trigger();
    return reply;
  };
  auto output = drive();
  ASSERT_FALSE(output);
  ASSERT_TRUE(output.error().is<RuntimeError::RouteCancelled>()) << output.error().message();
  EXPECT_GE(hooks_->completed().size(), 2u);
  // Without a limit the route could run for any length of time, so finished episodes are reported
  // to the hooks but not collected in the route state.
  EXPECT_TRUE(route_->completed().empty());
  EXPECT_EQ(model_->evictions().size(), hooks_->completed().size());
  EXPECT_TRUE(model_->releases().empty());  // a failed route is its host's to shut down
  EXPECT_TRUE(hooks_->ended().empty());
}

TEST_F(RouteDriverTest, ReplayedFramesSkipPredictsUntilAnEpisodeEnds) {
  spec_.max_episodes = 2;
  model_->frames = 3;
  end_lane0_at({1, 5});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  // Round 1 predicts, round 2 replays, the end of the episode drops the
  // last frame, round 3 predicts, rounds 4-5 replay, round 6 predicts.
  std::vector<std::string> sent;
  for (const auto& action : hooks_->actions()) sent.push_back(value_tag(action.raw_action));
  EXPECT_EQ(sent, (std::vector<std::string>{"act-0-0", "act-0-1", "act-1-0", "act-1-1", "act-1-2", "act-2-0"}));
}

// ---- Replay buffer and background predict -------------------------------------------

std::vector<std::string> sent_tags(const RecordingHooks& hooks) {
  std::vector<std::string> sent;
  for (const auto& action : hooks.actions()) sent.push_back(value_tag(action.raw_action));
  return sent;
}

// In the first case ten rounds use chunks of 4, 4 and 2 frames, which takes three predicts. In the
// second, both episodes last two rounds, and the frames left over from one never reach the next.
TEST_F(RouteDriverTest, FourFrameChunksAreAskedForOnlyWhenTheBufferIsEmpty) {
  struct Case {
    const char* name;
    std::vector<std::size_t> ends;
    std::uint64_t episodes;
    std::vector<std::string> sent;
    std::size_t predicts;
  };
  const Case cases[] = {
      // Rounds 1, 5 and 9 predict; the rounds between replay.
      {"no episode end on the way", {9}, 1,
       {"act-0-0", "act-0-1", "act-0-2", "act-0-3", "act-1-0", "act-1-1", "act-1-2", "act-1-3", "act-2-0", "act-2-1"},
       3},
      // The episode ends on round 2: its two frames left are dropped and
      // round 3 predicts again.
      {"an episode ends on round 2", {1, 3}, 2, {"act-0-0", "act-0-1", "act-1-0", "act-1-1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With env_ empty, end_lane0_at below builds a new fake whose step indexes start at 0 again;
    // the `ends` of each case depend on that.
    env_.reset();
    model_ = std::make_shared<FakeModelEndpoint>();
    hooks_ = std::make_shared<RecordingHooks>();
    model_->frames = 4;
    spec_.max_episodes = c.episodes;
    end_lane0_at(c.ends);
    auto output = drive();
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(sent_tags(*hooks_), c.sent);
    EXPECT_EQ(model_->predicts().size(), c.predicts);
  }
}

// Two models take part: model_ answers in-line predicts with tags starting "act", owned_ answers
// background ones with tags starting "own". The tag of a sent action thus tells which way its
// frame came. Both give four frames, and the allowance of 1 lets a task start once a single frame
// is left.
class BackgroundPredictTest : public RouteDriverTest {
 protected:
  void SetUp() override {
    model_->frames = 4;
    owned_ = std::make_shared<FakeModelEndpoint>();
    owned_->frames = 4;
    owned_->tag = "own";
    allowance_ = 1;
  }
};

TEST_F(BackgroundPredictTest, StartsWhenOneFrameIsLeftAndIsConsumedWhenTheBufferRunsDry) {
  end_lane0_at({7});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();

  // Round 1 predicts in line; the task starts at the end of round 3 (one
  // frame left), round 4 sends that frame and round 5 the task's first.
  EXPECT_EQ(sent_tags(*hooks_), (std::vector<std::string>{"act-0-0", "act-0-1", "act-0-2", "act-0-3", "own-0-0",
                                                          "own-0-1", "own-0-2", "own-0-3"}));
  EXPECT_EQ(model_->predicts().size(), 1u);
  // The task was asked with the request built from round 3's observation;
  // a second one started at the end of round 7 and was let go.
  const auto background = owned_->predicts();
  ASSERT_EQ(background.size(), 2u);
  EXPECT_EQ(value_tag(background[0].observation), "step-2");
  EXPECT_EQ(value_tag(background[1].observation), "step-6");
  // The in-line predict and the background one whose reply was used. The second task's reply was
  // never consumed, so it leaves no sample.
  EXPECT_EQ(telemetry_count("model.predict"), 2u);
  // The endpoint was lent to the second task, which the route let go when it ended, so nobody put
  // it back.
  EXPECT_FALSE(context_->owned_model);
}

// The first episode takes steps 0 to 3 and the second takes 4 and 5. The stale reply's frames were
// planned for an episode that is over, so none of them may be sent: no action tagged "own"
// appears.
TEST_F(BackgroundPredictTest, AStaleSuccessIsMeasuredDroppedAndFollowedByAnInLinePredict) {
  spec_.max_episodes = 2;
  // The episode ends on round 4, after the task started from round 3's
  // observation; the driver resets the lane.
  end_lane0_at({3, 5});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();

  EXPECT_EQ(sent_tags(*hooks_), (std::vector<std::string>{"act-0-0", "act-0-1", "act-0-2", "act-0-3", "act-1-0",
                                                          "act-1-1"}));
  const auto in_line = model_->predicts();
  ASSERT_EQ(in_line.size(), 2u);
  EXPECT_EQ(value_tag(in_line[1].observation), "reset-1");
  ASSERT_EQ(owned_->predicts().size(), 1u);
  EXPECT_EQ(value_tag(owned_->predicts()[0].observation), "step-2");
  // Two in-line predicts and the stale one.
  EXPECT_EQ(telemetry_count("model.predict"), 3u);
  // Consuming the task returned its endpoint, stale or not. No second task borrowed it, because
  // the last in-line chunk still had two of its four frames when the run completed.
  EXPECT_EQ(context_->owned_model, owned_);
}

// In the cases that are not stale, the route sends the four in-line frames and fails in round 5,
// when it needs the background reply; the end at index 7 is never reached. In the stale case the
// episode ends at index 3, which turns the same failure into a warning and a new in-line predict.
TEST_F(BackgroundPredictTest, FailedTasksEndTheRouteUnlessTheyAreStale) {
  const RuntimeError refused{RuntimeError::ModelRequestFailed{
      .component = "local-model", .message = "model busy", .recoverable = false, .source = {}}};
  struct Case {
    const char* name;
    bool stale;
    bool throws;
    std::optional<RuntimeError> error;  // the route's; none: it completes
  };
  const Case cases[] = {
      {"a failure", false, false, refused},
      {"a throwing task", false, true,
       RuntimeError{RuntimeError::Protocol{"model endpoint local-model: background predict task failed: kaput"}}},
      {"a stale failure", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created for each case, so a warning from one case is not counted in the next.
    base::log::LogCapture capture;
    env_.reset();
    store_.locked([](TelemetryMap& map) { map.clear(); });
    hooks_ = std::make_shared<RecordingHooks>();
    model_ = std::make_shared<FakeModelEndpoint>();
    model_->frames = 4;
    owned_ = std::make_shared<FakeModelEndpoint>();
    spec_.model_component_id = "local-model";
    spec_.max_episodes = c.stale ? 2 : 1;
    end_lane0_at(c.stale ? std::vector<std::size_t>{3, 5} : std::vector<std::size_t>{7});
    if (c.throws) {
      // A thrown exception has no RuntimeError to pass on, so it has to come back as a Protocol
      // error naming the component. A returned error has to reach the caller unchanged.
      owned_->predict_throws = "kaput";
    } else {
      owned_->predict_error = refused;
    }
    auto output = drive();
    const auto warnings =
        capture.with_message("stale prefetch predict failed; re-planning from the current observation");
    if (c.error) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), *c.error);
      EXPECT_EQ(hooks_->actions().size(), 4u);
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_TRUE(output) << output.error().message();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
      EXPECT_EQ(warnings[0].target, kDriverLogTarget);
      EXPECT_EQ(warnings[0].field("error"), refused.message());
      EXPECT_EQ(model_->predicts().size(), 2u);
      // A failed reply is not measured.
      EXPECT_EQ(telemetry_count("model.predict"), 2u);
    }
  }
}

TEST_F(RouteDriverTest, AReplyForAnotherRouteOrRequestEndsTheRouteUnmeasured) {
  struct Case {
    const char* name;
    std::function<void(wire::model_pb::PredictResponse&)> edit;
  };
  const Case cases[] = {
      {"another request id", [](auto& reply) { reply.context->request_id = "E:step_observation:999999"; }},
      {"another env id", [](auto& reply) { reply.context->env_id = "F"; }},
      {"no context", [](auto& reply) { reply.context.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = std::make_shared<FakeModelEndpoint>();
    store_.locked([](TelemetryMap& map) { map.clear(); });
    spec_.max_episodes.reset();
    // The first reply passes; the second, to a step observation, does not.
    model_->edit_reply = [edit = c.edit](wire::model_pb::PredictResponse& reply) {
      // Replies to a reset observation are left alone, so the first predict succeeds and the
      // second is the one that gets edited.
      if (reply.context && reply.context->request_id.find(":step_observation:") != std::string::npos) edit(reply);
    };
    auto output = drive();
    ASSERT_FALSE(output);
    const auto predicts = model_->predicts();
    ASSERT_EQ(predicts.size(), 2u);
    // Read from the request that went out. The error has to name what the driver asked for, since
    // the reply's own id may be wrong or absent.
    const std::string request_id = predicts[1].context->request_id;
    EXPECT_EQ(request_id.rfind("E:step_observation:", 0), 0u) << request_id;
    EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::MismatchedRouteIdentity{.component = "model-c",
                                                                                  .request_id = request_id}}));
    EXPECT_EQ(output.error().message(),
              "model endpoint model-c returned mismatched route identity for request " + request_id);
    // Only the first reply is counted: the identity check comes before the telemetry, so a
    // mismatched reply is not recorded as this route's predict.
    EXPECT_EQ(telemetry_count("model.predict"), 1u);
  }
}

// ---- Timeouts, cancellation, endpoint failures -----------------------------------

TEST_F(RouteDriverTest, TheInitialResetTimingOutNamesTheResetAndStepZero) {
  spec_.env_reset_timeout = Duration{0, 30'000'000};
  // A latch nobody opens during the test holds the reset, so the 30 ms deadline must end the wait.
  // TearDown opens it later for the call that was dropped.
  env().reset_pacing.latch = base::CancelSignal();
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::ComponentTimedOut{
                                .route = "E",
                                .component = "env-c",
                                .timeout = Duration{0, 30'000'000},
                                .operation = RouteOperation::EnvReset,
                                .step = 0,
                            }}));
  // Finding the text at position 0 means that the message begins with it; whatever follows is left
  // open.
  EXPECT_EQ(output.error().message().find("env.reset timed out on route E component env-c at runtime step 0 after 30ms"),
            0u);
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"session_started"}));
}

// The route ended as a timeout of `operation` on `component` at `step`.
template <class Output>
void expect_timed_out(const Output& output, RouteOperation operation, std::string_view component, std::int64_t step) {
  ASSERT_FALSE(output);
  // `template` is needed before as<> because the error's type depends on Output. A null result
  // means another kind of error, whose message is then printed.
  const auto* timed_out = output.error().template as<RuntimeError::ComponentTimedOut>();
  ASSERT_TRUE(timed_out) << output.error().message();
  EXPECT_EQ(timed_out->operation, operation);
  EXPECT_EQ(timed_out->component, component);
  EXPECT_EQ(timed_out->step, step);
}

TEST_F(RouteDriverTest, AStepTimingOutCarriesTheRoundsStepNumber) {
  spec_.max_episodes.reset();
  spec_.env_step_timeout = Duration{0, 30'000'000};
  env().step_pacing.latch = base::CancelSignal();
  // Steps 0 and 1 are answered and index 2 is held. Two steps were counted before the round, so
  // the error carries 2 + 1 = 3.
  env().step_pacing.latch_from = 2;
  auto output = drive();
  expect_timed_out(output, RouteOperation::EnvStep, "env-c", 3);
}

TEST_F(RouteDriverTest, APredictTimingOutNamesTheModelAndTheStepCount) {
  spec_.max_episodes.reset();
  spec_.model_predict_timeout = Duration{0, 30'000'000};
  model_->predict_pacing.latch = base::CancelSignal();
  // The second predict is held after one completed step. Unlike a step's error, a predict's
  // carries the count as it stands, so 1 and not 2.
  model_->predict_pacing.latch_from = 1;
  auto output = drive();
  expect_timed_out(output, RouteOperation::ModelPredict, "model-c", 1);
}

// A model endpoint that predicts inline is called without a guard: its
// replies drive the rounds as awaited ones do, and a job that held the
// thread past the deadline still ends the route as a predict timeout.
TEST_F(RouteDriverTest, AnInlinePredictTakesTheAwaitedOnesPlaceInTheRound) {
  // Setting a job, even one of zero length, is what makes the fake predict inline.
  model_->inline_job = 0ms;
  end_lane0_at({2});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->round_count, 3);
  ASSERT_EQ(model_->predicts().size(), 3u);
  ASSERT_EQ(env_->steps().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(value_tag(env_->steps()[i].action), fmt::format("act-{}-0", i)) << i;
  }
  EXPECT_EQ(telemetry_count("model.predict"), 3u);
}

TEST_F(RouteDriverTest, AnInlinePredictWhoseJobRanPastTheDeadlineTimesOut) {
  spec_.max_episodes.reset();
  spec_.model_predict_timeout = Duration{0, 20'000'000};
  model_->inline_job = 60ms;
  auto output = drive();
  expect_timed_out(output, RouteOperation::ModelPredict, "model-c", 0);  // the first round's predict
  // The job takes 60 ms against a deadline of 20 ms and is not interrupted: the predict was made
  // and recorded, but its late reply is not used, so no step is sent.
  EXPECT_EQ(model_->predicts().size(), 1u);
  EXPECT_EQ(env_->steps().size(), 0u);
}

TEST_F(RouteDriverTest, AnAlreadyCancelledTokenStopsTheFirstResetThatWaits) {
  cancel_reason_ = "stopped by the test";
  cancel_.trigger();
  // The held reset cannot finish first, which leaves the cancellation as the only way out.
  // session_started is still called, as hooks are awaited without regard to the token.
  env().reset_pacing.latch = base::CancelSignal();
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::RouteCancelled{
                                .route = "E", .reason = "stopped by the test", .step = 0}}));
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"session_started"}));
}

TEST_F(RouteDriverTest, ACancellationDuringAStepEndsTheRouteWithThatStep) {
  spec_.max_episodes.reset();
  // The token fires while step 2 runs: the guard or the next round's check
  // ends the route, and both name step 2.
  env().on_step = [this](const wire::env_pb::StepRequest&, std::size_t index) -> StepReply {
    // Index 1 is the second step. Its guard would report 1 + 1 = 2, and the check at the top of
    // the next round reports the count, by then also 2, so the expected error does not depend on
    // which of them sees the token.
    if (index == 1) cancel_.trigger();
    return env_->plain_step(index);
  };
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::RouteCancelled{
                                .route = "E", .reason = "cancelled by caller", .step = 2}}));
}

// A timeout of zero has expired as soon as the call starts. The fakes answer without waiting, and
// such a reply has to be taken before the deadline is considered, or no call of this route could
// succeed.
TEST_F(RouteDriverTest, AReplyReadyAtTheDeadlineStillWins) {
  spec_.env_reset_timeout = Duration{0, 0};
  spec_.env_step_timeout = Duration{0, 0};
  spec_.model_predict_timeout = Duration{0, 0};
  end_lane0_at({0});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->completed_count, 1);
}

TEST_F(RouteDriverTest, AnUnrepresentableTimeoutMeansNoDeadline) {
  // The largest unsigned number of seconds does not fit a signed 64-bit count of nanoseconds, so
  // no deadline can be computed from it. The driver then waits without one.
  const Duration forever{~0ULL, 0};
  spec_.env_reset_timeout = forever;
  spec_.env_step_timeout = forever;
  spec_.model_predict_timeout = forever;
  end_lane0_at({0});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  // The request's field is capped at 2^63 - 1 milliseconds; a plain conversion of the seconds
  // would overflow.
  EXPECT_EQ(env_->steps()[0].timeout_ms, 9'223'372'036'854'775'807u);
}

TEST_F(RouteDriverTest, EndpointFailuresComeBackWithTheCallsStep) {
  struct Case {
    const char* name;
    bool fail_reset;
    RouteOperation operation;
    std::int64_t step;
  };
  for (const Case& c : {Case{"initial reset", true, RouteOperation::EnvReset, 0},
                        Case{"second step", false, RouteOperation::EnvStep, 2}}) {
    SCOPED_TRACE(c.name);
    env_.reset();
    spec_.max_episodes.reset();
    // The endpoint reports step 0 in both cases, and the driver has to put in its own number. Only
    // the second case shows this, with 2 for step index 1; for the initial reset both numbers are
    // 0.
    const RuntimeError failure{RuntimeError::EnvironmentFailed{
        .message = "env exploded", .operation = c.operation, .step = 0, .recoverable = false, .source = {}}};
    if (c.fail_reset) {
      env().on_reset = [failure](const wire::env_pb::ResetRequest&, std::size_t)
          -> std::expected<wire::env_pb::ResetResponse, RuntimeError> { return std::unexpected(failure); };
    } else {
      env().on_step = [this, failure](const wire::env_pb::StepRequest&, std::size_t index) -> StepReply {
        if (index == 1) return std::unexpected(failure);
        return env_->plain_step(index);
      };
    }
    auto output = drive();
    ASSERT_FALSE(output);
    const auto* failed = output.error().as<RuntimeError::EnvironmentFailed>();
    ASSERT_TRUE(failed) << output.error().message();
    EXPECT_EQ(failed->step, c.step);
    EXPECT_EQ(failed->message, "env exploded");
  }
}

TEST_F(RouteDriverTest, AModelFailureIsPassedOnUnchanged) {
  // The component here differs from the spec's "model-c" on purpose: the comparison would fail if
  // the driver put its own name into the error.
  const RuntimeError failure{RuntimeError::ModelRequestFailed{
      .component = "local-model", .message = "no route", .recoverable = false, .source = {}}};
  model_->predict_error = failure;
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), failure);
}

TEST_F(RouteDriverTest, APredictReplyWithoutActionsEndsTheRouteAfterItIsMeasured) {
  model_->frames = 0;
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::Protocol{
                                "model endpoint model-c returned a predict response with no actions"}}));
  // The reply is measured before its actions are checked, so an empty one still counts as a
  // predict that was answered.
  EXPECT_EQ(telemetry_count("model.predict"), 1u);
}

// ---- Seeds --------------------------------------------------------------------------

TEST_F(RouteDriverTest, ExplicitSeedsGoIntoTheResetsAndTheEpisodes) {
  spec_.max_episodes = 2;
  // Seeds are handed out in list order, one for each episode started: the initial reset gets 11,
  // the driver's reset 22. The wire messages carry them signed and the episode records unsigned,
  // hence the two kinds of literals below.
  spec_.episode_seeds = {11, 22};
  end_lane0_at({0, 1});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  const auto resets = env_->resets();
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].seeds, (std::vector<std::int64_t>{11}));
  EXPECT_EQ(resets[1].seeds, (std::vector<std::int64_t>{22}));
  ASSERT_EQ(output->episodes.size(), 2u);
  EXPECT_EQ(output->episodes[0].seed, 11u);
  EXPECT_EQ(output->episodes[1].seed, 22u);
  EXPECT_EQ(hooks_->started()[1].seed, 22u);
  EXPECT_EQ(hooks_->completed()[0].seed, 11u);
  EXPECT_EQ(model_->predicts()[0].episode_info[0].seed, 11);
}

TEST_F(RouteDriverTest, DerivedSeedsCountTheDriverResetsFromOne) {
  spec_.max_episodes = 3;
  spec_.base_seed = 7;
  end_lane0_at({0, 1, 2});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  const auto resets = env_->resets();
  ASSERT_EQ(resets.size(), 3u);
  // The initial reset uses counter 0 and the driver's two resets use 1 and 2, so each episode on
  // the lane gets another seed from the same base seed and session id.
  for (std::uint64_t counter = 0; counter < 3; ++counter) {
    EXPECT_EQ(resets[counter].seeds,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(derive_lane_seed(7, "abc", counter, 0))}));
  }
  // The loop computes its expectation with derive_lane_seed itself and would follow a change to it
  // unnoticed. This fixed value pins the derivation, so that recorded runs can be repeated with
  // the same seeds.
  EXPECT_EQ(resets[1].seeds, (std::vector<std::int64_t>{2460651975774020851}));
}

// ---- Hooks ----------------------------------------------------------------------------

TEST_F(RouteDriverTest, AFailingFirstObservationTransformEndsTheRouteBeforeAnyPredict) {
  base::log::LogCapture capture;
  hooks_->failing = {"transform_observation"};
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::HookFailed{HookError{"boom"}}}));
  EXPECT_TRUE(model_->predicts().empty());
  EXPECT_EQ(capture.with_message("runtime hook transform_observation failed: boom").size(), 1u);
  // The hook's failure is the only warning; the driver returns the error without logging it a
  // second time.
  EXPECT_EQ(capture.at_level(base::log::Level::Warn).size(), 1u);
  // A transform that fails is still measured, so the sample must not depend on its result.
  EXPECT_EQ(telemetry_count("runner.transform_observation"), 1u);
}

TEST_F(RouteDriverTest, AFailingActionTransformEndsTheRouteBeforeTheStep) {
  hooks_->failing = {"transform_action"};
  auto output = drive();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), (RuntimeError{RuntimeError::HookFailed{HookError{"boom"}}}));
  // transform_action comes before the step in the round, so its failure must leave the environment
  // untouched.
  EXPECT_TRUE(env_->steps().empty());
  EXPECT_EQ(telemetry_count("runner.transform_action"), 1u);
}

TEST_F(RouteDriverTest, AnObservationTransformAnsweringNothingLeavesThePredictWithoutObservation) {
  // The hook succeeds but gives an empty value. That counts as an answer: the driver must not fall
  // back to the raw observation, which appears only in the hook's record.
  hooks_->observation_override = TransformedValue{};
  end_lane0_at({0});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_FALSE(model_->predicts().empty());
  EXPECT_FALSE(model_->predicts()[0].observation);
  const auto observation = hooks_->observations()[0];
  EXPECT_FALSE(observation.observation);
  EXPECT_EQ(value_tag(observation.raw_observation), "reset-0");
}

TEST_F(RouteDriverTest, OtherFailingHooksNeverChangeTheResult) {
  spec_.max_episodes = 2;
  end_lane0_at({1, 2});
  auto baseline = drive();
  ASSERT_TRUE(baseline) << baseline.error().message();

  // The two transforms are left out, because their failure ends the route.
  const std::vector<std::string> names{"session_started", "log", "episode_started", "observation_emitted",
                                       "action_received", "step_completed", "episode_completed", "session_ended"};
  // Started after the baseline run, so it holds only what the run with failing hooks logs.
  base::log::LogCapture capture;
  env_.reset();
  model_ = std::make_shared<FakeModelEndpoint>();
  hooks_ = std::make_shared<RecordingHooks>();
  hooks_->failing = {names.begin(), names.end()};
  end_lane0_at({1, 2});
  auto failing = drive();
  ASSERT_TRUE(failing) << failing.error().message();
  EXPECT_EQ(failing->round_count, baseline->round_count);
  EXPECT_EQ(failing->completed_count, baseline->completed_count);
  ASSERT_EQ(failing->episodes.size(), baseline->episodes.size());
  for (std::size_t i = 0; i < failing->episodes.size(); ++i) {
    EXPECT_EQ(failing->episodes[i].steps, baseline->episodes[i].steps);
    EXPECT_EQ(failing->episodes[i].ordinal, baseline->episodes[i].ordinal);
  }
  // Equal results alone would also come from hooks that were never called. Requiring a warning for
  // each name proves that each of them ran and failed.
  for (const auto& name : names) {
    EXPECT_FALSE(capture.with_message("runtime hook " + name + " failed: boom").empty()) << name;
  }
}

TEST_F(RouteDriverTest, AFailingEvictionIsLoggedAndTheRunGoesOn) {
  base::log::LogCapture capture;
  spec_.max_episodes = 2;
  model_->reset_adapter_error = RuntimeError{RuntimeError::Protocol{"gone"}};
  end_lane0_at({0, 1});
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->completed_count, 2);
  const auto warnings = capture.with_message("model reset_adapter (evict) failed: protocol error: gone");
  // One warning for each of the two finished episodes. The last one counts too: the eviction is
  // made even when that episode completes the run.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, kDriverLogTarget);
}

TEST_F(RouteDriverTest, TheEvictionNamesTheDriversIdWhateverIdTheEnvironmentReports) {
  env().on_step = [this](const wire::env_pb::StepRequest& request, std::size_t index) -> StepReply {
    auto reply = env_->plain_step(index);
    auto record = completion_on(request, 0);
    record.episode_id = "an-id-the-driver-never-gave";
    reply.completed_episodes.push_back(record);
    return reply;
  };
  auto output = drive();
  ASSERT_TRUE(output) << output.error().message();
  // The driver finds the episode by the record's lane and evicts under the id it gave out in the
  // reset. The model knows only that id, so evicting the reported one would leave the adapter's
  // state in place.
  ASSERT_EQ(model_->evictions().size(), 1u);
  EXPECT_EQ(model_->evictions()[0].episode_ids, env_->resets()[0].episode_ids);
  // The unknown id is still counted and kept, without an ordinal or label.
  ASSERT_EQ(output->episodes.size(), 1u);
  // Ordinals of known episodes start at 1, so 0 marks a record that matched none of them.
  EXPECT_EQ(output->episodes[0].ordinal, 0);
  EXPECT_EQ(hooks_->completed()[0].label, "");
}

}  // namespace route_driver_test
}  // namespace tavrel::runtime
