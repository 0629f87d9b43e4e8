/*
 * Drives the engine's route resolution end to end with a scripted worker and a scripted configure
 * hook, then checks what was stored, what was refused and what was logged. A test scripts the
 * hook's next result, calls resolve, and reads the outcome back through lookup_route,
 * spec_less_horizon, the worker's call record and the captured warnings. The engine is built on
 * first use with the worker of that moment, so a test that changes the worker must do so before
 * the engine exists or reset it first. The last tests call the probe's helpers directly, without
 * an engine.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/spawned_task.h"
#include "base/test_runtime_fixture.h"
#include "model/engine/internal/statefulness_probe.h"
#include "model/engine/model_engine.h"
#include "model/model_log_targets.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"

namespace tavrel::model {
namespace route_resolution {

using testing::PredictBehaviour;
using testing::ScriptedConfigureHook;
using testing::ScriptedModelWorker;
using testing::WorkerCapabilities;
using testing::WorkerOp;

// The tests compare this whole text with the error message, so a rewording in the engine has to be
// made here too.
constexpr std::string_view kStatefulText =
    "model error: this model carries internal state across predict() calls, so it cannot be served against a "
    "vectorized route (num_envs>1): one shared model instance across lanes would interleave their state. Serve "
    "it against num_envs=1, or make predict() pure (move per-step state into the adapter).";
constexpr std::string_view kChunkCornerText =
    "runtime pinned execution_horizon > 1 but the model defines no chunk corner (predict_chunk); chunking is "
    "inactive — the model re-plans every step";

// The horizon is the only varying part; the input name and the stack of 4 must match what
// frame_stacked_route builds.
std::string frame_stacking_text(std::uint32_t horizon) {
  return "model error: frame-stacking (input 'frames' stack=4) cannot be combined with action chunking "
         "(execution_horizon=" +
         std::to_string(horizon) +
         "): the engine assembles observations once per chunk, so the frame window would hold only "
         "decision-point frames. Use stack=1 or execution_horizon=1.";
}

// Each test gets its own log capture, worker and hook, so call counts and warnings start from
// nothing.
class RouteResolutionTest : public base::RuntimeFixture {
 protected:
  base::log::LogCapture capture_;
  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_;

  // Has no effect on an engine already built, which was given the earlier worker; loops therefore
  // reset engine_ before calling this.
  void use_worker(std::shared_ptr<ScriptedModelWorker> worker) { worker_ = std::move(worker); }

  ModelEngine& engine() {
    // Built late so that a test can still choose its worker; after a reset the next call builds a
    // new engine with no routes from the old one.
    if (!engine_) engine_ = engine_new(*rt_, worker_, hook_);
    return *engine_;
  }

  std::expected<void, wire::ServiceError> resolve(const std::string& env_id, std::uint32_t num_envs,
                                                  std::uint32_t horizon) {
    auto routes = engine().adapter_routes();
    wire::EnvContract contract;
    contract.num_envs = num_envs;
    // The lambda temporary and the locals it refers to live until run has returned the result, so
    // the coroutine's references stay valid throughout.
    return run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      auto pending = routes->resolve_adapter(env_id, contract, horizon);
      co_return co_await std::move(pending);
    }());
  }

  // Filtered by target and not by level, which is why the tests that care also check the level.
  std::vector<base::log::CapturedEvent> warnings() const {
    return capture_.with_target(kEngineLogTarget);
  }
};

TEST_F(RouteResolutionTest, TheProbeRunsOnlyForMoreThanOneLaneAndRefusesHiddenState) {
  struct Case {
    PredictBehaviour behaviour;
    std::uint32_t num_envs;
    bool stored;
    std::size_t predicts;
  };
  // A probe makes five predicts, and they are all made before a stateful model is refused. With
  // one lane or none there is no probe, so even a stateful model is stored, with 0 predicts.
  const Case cases[] = {
      {PredictBehaviour::Pure, 2, true, 5},
      {PredictBehaviour::Noisy, 2, true, 5},  // noise 1e-3 on a repeat, none around the other input
      {PredictBehaviour::Stateful, 2, false, 5},
      {PredictBehaviour::Stateful, 1, true, 0},
      {PredictBehaviour::Stateful, 0, true, 0},  // the model service's contracts carry no lane count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "behaviour " << static_cast<int>(c.behaviour) << ", num_envs " << c.num_envs);
    // A new engine per case keeps a route stored by the case before from answering lookup_route in
    // a case that must store nothing.
    engine_.reset();
    use_worker(std::make_shared<ScriptedModelWorker>(WorkerCapabilities{}, c.behaviour));
    hook_->script(std::optional<ServedRoute>(testing::box_route()));
    auto resolved = resolve("env", c.num_envs, 1);
    EXPECT_EQ(resolved.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_EQ(resolved.error().message(), kStatefulText);
    }
    EXPECT_EQ(engine().lookup_route("env") != nullptr, c.stored);
    EXPECT_EQ(worker_->count(WorkerOp::Predict), c.predicts);
  }
}

TEST_F(RouteResolutionTest, TheProbeAsksAAABAWithSeededSamplesAndNoSeeds) {
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  ASSERT_TRUE(resolve("env", 2, 1).has_value());
  const ServedRoute route = testing::box_route();
  // Rebuilds the expected samples from the same route, keys, seeds and episode ids as the probe; a
  // change to any of them in the engine shows up as a mismatch below.
  const auto keys = internal::probe_observation_keys(route);
  auto a = internal::probe_sample(route, keys, 0x5EED000A, "probe-a");
  auto b = internal::probe_sample(route, keys, 0x5EED000B, "probe-b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // If both samples were equal, the comparison of inputs below could not tell which one a call
  // received.
  ASSERT_NE(adapters::value_debug_text(*a), adapters::value_debug_text(*b)) << "the two samples must differ";

  const auto calls = worker_->calls();
  ASSERT_EQ(calls.size(), 5u);
  const char* ids[] = {"probe-a", "probe-a", "probe-a", "probe-b", "probe-a"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(calls[i].op, WorkerOp::Predict);
    ASSERT_TRUE(calls[i].episode.has_value());
    EXPECT_EQ(calls[i].episode->episode_id, ids[i]);
    EXPECT_EQ(calls[i].episode->seed, std::nullopt);
    ASSERT_TRUE(calls[i].input.has_value());
    // Index 3 is the fourth call, the one that gets the other input; the remaining four all get
    // sample A.
    EXPECT_EQ(adapters::value_debug_text(*calls[i].input), adapters::value_debug_text(i == 3 ? *b : *a));
  }
}

// Noise is the distance between answers 1 and 2, drift the distance between answers 3 and 5. A
// drift passes up to the larger of eight times the noise and 1e-6. With a noise of 1e-3 the bound
// is 8e-3: a drift of exactly 8e-3 passes and 8.1e-3 is refused.
TEST_F(RouteResolutionTest, TheProbeBoundsTheDriftByEightTimesTheNoiseAndAFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto number = [](double v) { return adapters::Value::number(v); };
  struct Case {
    const char* why;
    adapters::Value first, second, fifth;  // third is Number(0)
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no noise: the floor of 1e-6 holds", number(0), number(0), number(2e-6), false},
      {"drift at exactly eight times the noise", number(0), number(1e-3), number(8e-3), true},
      {"drift just past eight times the noise", number(0), number(1e-3), number(8.1e-3), false},
      {"answers 1 and 2 that do not compare leave no bound", adapters::Value::list({number(0)}),
       adapters::Value::list({number(0), number(0)}), number(1e9), true},
      {"a noise that is not a number counts as none", number(nan), number(0), number(2e-6), false},
      {"...so the floor still passes a small drift", number(nan), number(0), number(5e-7), true},
      {"a drift that is not a number never fails", number(0), number(0), number(nan), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    engine_.reset();
    use_worker(std::make_shared<ScriptedModelWorker>());
    // Queued in call order. The 42 answers the fourth call, the one with the other input; cases
    // with a bound far below 42 still pass, so that answer takes no part in the comparison.
    for (const adapters::Value& v : {c.first, c.second, number(0), number(42), c.fifth}) worker_->script_predict(LaneOutput(v));
    hook_->script(std::optional<ServedRoute>(testing::box_route()));
    auto resolved = resolve("env", 2, 1);
    EXPECT_EQ(resolved.has_value(), c.passes) << (resolved ? "" : resolved.error().message());
    if (!c.passes && !resolved) {
      EXPECT_EQ(resolved.error().message(), kStatefulText);
    }
  }
}

TEST_F(RouteResolutionTest, AProbeFailureEndsTheResolveUnchangedAndStoresNothing) {
  // An error the worker returns comes back as it is and stops the probe at once: two predicts, not
  // five.
  worker_->fail_on_call(WorkerOp::Predict, 2, wire::ServiceError::internal("ValueError: bad input"));
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  EXPECT_EQ(resolve("env", 2, 1), std::unexpected(wire::ServiceError::internal("ValueError: bad input")));
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 2u);

  // A thrown exception, unlike a returned error, is turned into an internal error whose text gains
  // a prefix.
  worker_->throw_on_call(WorkerOp::Predict, 4, "boom");
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  EXPECT_EQ(resolve("env", 2, 1), std::unexpected(wire::ServiceError::internal("probe task panicked: boom")));
  EXPECT_EQ(engine().lookup_route("env"), nullptr);
}

TEST_F(RouteResolutionTest, ServedHorizonsAreStoredAtLeastOne) {
  // No reset is needed, since no engine has been built yet in this test. The chunk corner matters
  // for horizon 3, which would otherwise log a warning.
  use_worker(std::make_shared<ScriptedModelWorker>(WorkerCapabilities{.has_chunk = true}));
  for (std::uint32_t horizon : {0u, 1u, 3u}) {
    SCOPED_TRACE(horizon);
    hook_->script(std::optional<ServedRoute>(testing::box_route()));
    ASSERT_TRUE(resolve("env", 1, horizon).has_value());
    // A horizon of 0 is raised to 1, while 1 and 3 are kept as given.
    EXPECT_EQ(engine().lookup_route("env")->served_route()->execution_horizon, horizon == 0 ? 1u : horizon);
  }
  EXPECT_TRUE(warnings().empty()) << "a model with a chunk corner is not warned about";
}

TEST_F(RouteResolutionTest, FrameStackingIsRefusedUnderChunkingWithOrWithoutAChunkCorner) {
  for (bool has_chunk : {true, false}) {
    SCOPED_TRACE(has_chunk ? "chunk corner" : "no chunk corner");
    engine_.reset();
    // The capture gathers events for the whole test, so without this the second pass would also
    // see those of the first.
    capture_.clear();
    use_worker(std::make_shared<ScriptedModelWorker>(WorkerCapabilities{.has_chunk = has_chunk}));
    hook_->script(std::optional<ServedRoute>(testing::frame_stacked_route()));
    EXPECT_EQ(resolve("env", 1, 2).error().message(), frame_stacking_text(2));
    EXPECT_EQ(engine().lookup_route("env"), nullptr);
    const auto events = warnings();
    // Without a chunk corner the warning is logged even though the resolve is then refused, so the
    // refusal does not hide it.
    if (has_chunk) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, base::log::Level::Warn);
      EXPECT_EQ(events[0].message, kChunkCornerText);
      EXPECT_EQ(events[0].field("env_id"), "env");
      EXPECT_EQ(events[0].field("execution_horizon"), "2");
    }
    // A scripted result serves one resolve, so the route has to be scripted again for the second.
    hook_->script(std::optional<ServedRoute>(testing::frame_stacked_route()));
    EXPECT_TRUE(resolve("env", 1, 1).has_value()) << "no chunking, no conflict";
  }
}

TEST_F(RouteResolutionTest, SpecLessResolvesKeepOnlyAHorizonOfTwoOrMore) {
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  ASSERT_TRUE(resolve("env", 1, 1).has_value());
  const auto served = engine().lookup_route("env");

  // Nothing is scripted here, so the hook yields no route and only the horizon is kept. Two lanes
  // would otherwise have started a probe.
  ASSERT_TRUE(resolve("env", 2, 4).has_value()) << "spec-less: no probe, whatever the lanes";
  EXPECT_EQ(engine().spec_less_horizon("env"), 4u);
  EXPECT_EQ(engine().lookup_route("env"), served) << "the served route stays until released";
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 0u);
  auto events = warnings();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, kChunkCornerText);
  EXPECT_EQ(events[0].field("execution_horizon"), "4");

  // Each pass stores 4 first, so that the removal has something to remove. Afterwards the lookup
  // gives 1, the same value it gives when nothing was stored.
  for (std::uint32_t removing : {0u, 1u}) {
    ASSERT_TRUE(resolve("env", 1, 4).has_value());
    ASSERT_EQ(engine().spec_less_horizon("env"), 4u);
    ASSERT_TRUE(resolve("env", 1, removing).has_value());
    EXPECT_EQ(engine().spec_less_horizon("env"), 1u) << removing;
  }
}

TEST_F(RouteResolutionTest, AdvisoriesAreWarnedInPlanOrder) {
  ServedRoute route = testing::box_route();
  // Plan notes must come before join notes. Severity travels as a field only: info and caution are
  // both logged at the Warn level.
  route.plan.notes = {{adapters::Severity::Caution, "second"}, {adapters::Severity::Info, "third"}};
  route.plan.join_notes = {{adapters::Severity::Info, "fourth"}};
  hook_->script(std::optional<ServedRoute>(std::move(route)));
  ASSERT_TRUE(resolve("env", 1, 1).has_value());
  const auto events = warnings();
  ASSERT_EQ(events.size(), 3u);
  const char* messages[] = {"adapter advisory: second", "adapter advisory: third", "adapter advisory: fourth"};
  const char* severities[] = {"caution", "info", "info"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].level, base::log::Level::Warn);
    EXPECT_EQ(events[i].message, messages[i]);
    EXPECT_EQ(events[i].field("severity"), severities[i]);
    EXPECT_EQ(events[i].field("env_id"), "env");
  }
}

TEST_F(RouteResolutionTest, ReResolvingReplacesTheRouteAndDropsItsState) {
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  ASSERT_TRUE(resolve("env", 1, 1).has_value());
  {
    // The block matters: the lock's release publishes the held counts that held_totals reads next.
    // The entry pointer is declared first so that it outlives the lock, which refers to the entry.
    auto old = engine().lookup_route("env");
    auto locked = old->lock();
    testing::hold_episode_state(locked.episode_states(), "a");
  }
  ASSERT_EQ(engine().held_totals()->first, 1u);
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  ASSERT_TRUE(resolve("env", 1, 3).has_value());
  EXPECT_EQ(engine().lookup_route("env")->served_route()->execution_horizon, 3u);
  // The new route has an entry and counters of its own, so the episode held by the old one no
  // longer shows in the totals.
  EXPECT_EQ(engine().held_totals()->first, 0u);
}

TEST_F(RouteResolutionTest, AHookFailureComesBackUnchangedAndStoresNothing) {
  const auto failure = wire::ServiceError::model({"configure refused", true});
  hook_->script(std::unexpected(failure));
  // Horizon 4 on a worker without a chunk corner would normally warn and be remembered; a hook
  // failure must end the resolve before either happens.
  EXPECT_EQ(resolve("env", 1, 4), std::unexpected(failure));
  EXPECT_EQ(engine().lookup_route("env"), nullptr);
  EXPECT_EQ(engine().spec_less_horizon("env"), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RouteResolutionTest, AResolveAbandonedDuringTheProbeStoresNothing) {
  // Holds the third of the five predicts, so the cancel falls in the middle of the probe.
  auto gate = worker_->gate_call(WorkerOp::Predict, 3);
  hook_->script(std::optional<ServedRoute>(testing::box_route()));
  auto routes = engine().adapter_routes();
  const std::string env_id = "env";
  wire::EnvContract contract;
  contract.num_envs = 2;
  // The id and the contract are named locals declared before the task, so they outlive it whether
  // or not its coroutine keeps references to them.
  auto task = base::SpawnedTask<std::expected<void, wire::ServiceError>>::start(
      rt_->executor(), routes->resolve_adapter(env_id, contract, 1));
  gate->wait_until_reached();
  // Cancel has to come before the gate opens; the other way round, the resolve could finish and
  // store its route first. The gate must then open before the join, to let the blocked predict go
  // on.
  task.cancel();
  gate->open();
  auto outcome = run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> { co_return co_await task.join(); }());
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 5u) << "the probe finished on its thread";
  EXPECT_EQ(engine().lookup_route("env"), nullptr);
}

TEST_F(RouteResolutionTest, ProbeKeysFollowThePlanUnlessACustomInputMayReadAnything) {
  EXPECT_EQ(internal::probe_observation_keys(testing::box_route()), (std::set<std::string>{"<obs>"}));
  EXPECT_EQ(internal::probe_observation_keys(testing::custom_input_route(false)), (std::set<std::string>{"."}));
  EXPECT_EQ(internal::probe_observation_keys(testing::custom_input_route(true)),
            (std::set<std::string>{"camera", "state"}));
}

TEST_F(RouteResolutionTest, AnUnsampleableObservationSpaceFailsTheProbeSample) {
  ServedRoute route = testing::box_route();
  // A default-built spec describes no space to sample from. The failure comes back as an internal
  // error with the reason after a prefix, not as an exception.
  route.observation_space = spaces::SpaceSpec{};
  auto sample = internal::probe_sample(route, {}, 1, "probe-a");
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error(), wire::ServiceError::internal("probe sample failed: $: space spec is missing"));
}

}  // namespace route_resolution
}  // namespace tavrel::model
