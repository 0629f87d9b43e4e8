/*
 * Drives the engine's predict operations against a scripted worker and checks three things: the
 * model calls made, the answers returned and the exact error texts. A test picks the worker's
 * capabilities, resolves one or more env ids to a served or a spec-less route, scripts or leaves
 * echoing the worker's answers, and then predicts alone, grouped or inline. The fixture shares one
 * worker between engine and test, so the worker's call log is the evidence for routing, batching
 * and early ends. Capabilities must be chosen before the engine is built, and an id that needs a
 * route must be resolved before its predict.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/caller_task.h"
#include "base/test_runtime_fixture.h"
#include "model/engine/internal/model_input_description.h"
#include "model/engine/model_engine.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::model {
namespace model_engine_predict {

using testing::ScriptedConfigureHook;
using testing::ScriptedModelWorker;
using testing::WorkerCapabilities;
using testing::WorkerOp;

using Result = std::expected<PredictOutput, wire::ServiceError>;

// The text stops just before the lane count, so a test appends the count of its own request: "1"
// for one lane, "3" for three. The float32[3] in it follows from unit_box and has to change with
// that box.
constexpr std::string_view kOneLaneInput = "adapter-assembled model input (per lane): {data: float32[3]}; lanes: ";

// Observation and action share this space, which is what lets an echoed observation come back as a
// valid action and be compared with lane_observation directly.
spaces::SpaceSpec unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

// Lane i observes (0.1 i, 0.1 i + 0.01, 0.1 i + 0.02) plus `offset`.
spaces::ValueTree lane_observation(std::size_t lane, double offset = 0) {
  // Lane 1 with offset 0.3 starts at 0.1 * 1 + 0.3 = 0.4 and holds (0.4, 0.41, 0.42). Lanes and
  // offsets give different numbers, so an answer handed to the wrong lane or request shows up in
  // the comparison.
  const double base = 0.1 * static_cast<double>(lane) + offset;
  return spaces::ValueTree::tensor(spaces::testing::f32_tensor({base, base + 0.01, base + 0.02}));
}

// A chunk value of `steps` steps, step s holding (s, s, s) / 10 plus `offset`.
adapters::Value chunk_value(std::int64_t steps, double offset = 0) {
  // The values are laid out step after step, so that the leading axis of the shape {steps, 3} is
  // the step. For chunk_value(2, 0.5) the list is 0.5 three times and then 0.6 three times.
  std::vector<double> values;
  for (std::int64_t s = 0; s < steps; ++s) {
    for (int k = 0; k < 3; ++k) values.push_back(0.1 * static_cast<double>(s) + offset);
  }
  return adapters::Value::tensor(spaces::testing::f32_tensor(std::move(values), {steps, 3}));
}

// What the worker is scripted to answer for a single step; step_action builds the same three
// numbers in the form the engine returns, so a test scripts with one and compares with the other.
adapters::Value step_value(double v) { return adapters::Value::tensor(spaces::testing::f32_tensor({v, v, v})); }

spaces::ValueTree step_action(double v) { return spaces::ValueTree::tensor(spaces::testing::f32_tensor({v, v, v})); }

// The check is non-fatal, so several lanes can be compared in a row and each mismatch is reported
// under its own `where`.
void expect_same(const spaces::ValueTree& got, const spaces::ValueTree& want, const std::string& where) {
  auto difference = spaces::testing::value_difference(got, want);
  EXPECT_FALSE(difference.has_value()) << where << ": " << difference.value_or("");
}

// Keeps the worker, the hook and a lazily built engine for one test. The order matters: use()
// first, then resolve(), which builds the engine, then the scripting of model answers, then the
// predict. Scripts and call logs live on the current worker, so replacing it discards both.
class PredictPathTest : public base::RuntimeFixture {
 protected:
  // Held by the test as well as by the engine: answers scripted here reach the engine's model
  // calls, and calls() reads back what the engine did.
  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_;
  // Every request built here points to this one contract as its route_spec. It is const and
  // shared, so a test that wants a request without a contract resets the request's pointer and
  // leaves the others alone.
  std::shared_ptr<const wire::EnvContract> contract_ = [] {
    auto contract = std::make_shared<wire::EnvContract>();
    contract->observation_space = unit_box();
    contract->action_space = unit_box();
    return contract;
  }();

  // Swaps the fixture's worker only. An engine that was already built still has the previous one,
  // so tests that loop over capabilities also reset engine_ before the next resolve.
  void use(WorkerCapabilities capabilities) { worker_ = std::make_shared<ScriptedModelWorker>(capabilities); }

  // Built on first use with whatever worker_ is at that moment, which is why use() has to come
  // earlier. Construction takes no lock, so the first call belongs on the test's own thread.
  ModelEngine& engine() {
    if (!engine_) engine_ = engine_new(*rt_, worker_, hook_);
    return *engine_;
  }

  // Resolves `env_id` with `route` (a served route) or spec-less (nullopt),
  // for one lane.
  void resolve(const std::string& env_id, std::uint32_t horizon,
               std::optional<ServedRoute> route = testing::echo_route()) {
    // The hook's answer is scripted before the resolve that is to receive it. Since the script is
    // set on each call, one test can resolve served and spec-less ids in turn.
    hook_->script(std::move(route));
    auto routes = engine().adapter_routes();
    wire::EnvContract contract;
    contract.num_envs = 1;
    // The coroutine captures by reference, and its closure is a temporary that lives until the end
    // of this full statement. That is long enough because run() returns only with the finished
    // result; storing the awaitable and running it later would leave the captures dangling.
    auto resolved = run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      auto pending = routes->resolve_adapter(env_id, contract, horizon);
      co_return co_await std::move(pending);
    }());
    // A failed assertion returns from this helper only, not from the test that called it; the test
    // is marked as failed but goes on to its predict.
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  }

  // A request for `lanes` lanes of `env_id`, lane i with episode "ep-{i}"
  // and the observation lane_observation(i, offset).
  ValidatedPredictRequest request(const std::string& env_id, std::size_t lanes, double offset = 0) {
    // Builds a request that is valid in every field, so that a test can spoil exactly one of them
    // and attribute the failure to it. The lane count is stored apart from the episode list, which
    // makes it possible for the two to disagree.
    ValidatedPredictRequest out;
    out.env_id = env_id;
    out.request_id = env_id + ":predict:1";
    std::vector<spaces::ValueTree> values;
    for (std::size_t i = 0; i < lanes; ++i) {
      out.episodes.push_back(wire::model_pb::EpisodeInfo{"ep-" + std::to_string(i), std::nullopt});
      values.push_back(lane_observation(i, offset));
    }
    auto encoded = wire::encode_space_value(values, unit_box());
    EXPECT_TRUE(encoded.has_value());
    out.observation = std::move(encoded->leaves);
    out.lanes = lanes;
    out.route_spec = contract_;
    return out;
  }

  // Blocks the test thread until the awaited predict has answered, so counters and the worker's
  // log can be read right afterwards.
  Result predict(ValidatedPredictRequest request) {
    return run([&]() -> asio::awaitable<Result> {
      auto pending = engine().predict(std::move(request));
      co_return co_await std::move(pending);
    }());
  }

  std::vector<Result> predict_grouped(std::vector<ValidatedPredictRequest> requests) {
    return run([&]() -> asio::awaitable<std::vector<Result>> {
      auto pending = engine().predict_grouped(std::move(requests));
      co_return co_await std::move(pending);
    }());
  }

  // The operations in the order the worker received them, for tests where the sequence matters and
  // not just the counts.
  std::vector<WorkerOp> model_ops() const {
    std::vector<WorkerOp> ops;
    for (const auto& call : worker_->calls()) ops.push_back(call.op);
    return ops;
  }
};

// Each row fixes capabilities, horizon and lane count and states which operation must serve them.
// Chunk operations need a horizon above 1 and the matching capability; otherwise the batch
// operation is used when there is one, and one Predict per lane when there is not.
TEST_F(PredictPathTest, TheWorkersCapabilitiesAndTheHorizonChooseTheModelCallAndTheReplayFrames) {
  struct Case {
    const char* name;
    WorkerCapabilities capabilities;
    std::uint32_t horizon;
    std::size_t lanes;
    std::function<void(ScriptedModelWorker&)> script;  // empty: the worker echoes
    // Operation and how often it must be called. Per-lane operations count lanes, so two lanes
    // give {Predict, 2}, while a batch of two lanes is one call.
    std::vector<std::pair<WorkerOp, std::size_t>> calls;
    // Steps left after the one that acts now. A chunk of 5 at horizon 3 is cut to 3 steps and
    // leaves 2 frames; a chunk of 2 leaves 1. With lanes of 3 and 2 steps the shorter lane limits
    // both, again leaving 1.
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {"no capability at horizon 4", {}, 4, 2, {}, {{WorkerOp::Predict, 2}}, 0},
      {"has_chunk but horizon 1", {.has_chunk = true}, 1, 1, {}, {{WorkerOp::Predict, 1}}, 0},
      {"a chunk of 5 cut to horizon 3", {.has_chunk = true}, 3, 1,
       [](ScriptedModelWorker& w) { w.script_predict_chunk(std::optional<LaneOutput>(chunk_value(5))); },
       {{WorkerOp::PredictChunk, 1}}, 2},
      {"a chunk of 2 at horizon 3", {.has_chunk = true}, 3, 1,
       [](ScriptedModelWorker& w) { w.script_predict_chunk(std::optional<LaneOutput>(chunk_value(2))); },
       {{WorkerOp::PredictChunk, 1}}, 1},
      {"a listed chunk of 5 is not cut", {.has_chunk = true}, 3, 1,
       [](ScriptedModelWorker& w) {
         // A list of step values instead of one tensor with a step axis. Its length is taken as it
         // is: 5 steps at horizon 3 still give 4 frames, where the tensor form gives 2.
         std::vector<adapters::Value> steps;
         for (int s = 0; s < 5; ++s) steps.push_back(step_value(0.1 * s));
         w.script_predict_chunk(std::optional<LaneOutput>(LaneOutput(std::move(steps))));
       },
       {{WorkerOp::PredictChunk, 1}}, 4},
      {"a listed answer of predict is the lane's chunk", {}, 1, 1,
       [](ScriptedModelWorker& w) {
         w.script_predict(LaneOutput(std::vector<adapters::Value>{step_value(0), step_value(0.1), step_value(0.2)}));
       },
       {{WorkerOp::Predict, 1}}, 2},
      {"chunk batch above horizon 1", {.has_chunk = true, .has_batch = true, .has_chunk_batch = true}, 2, 2,
       [](ScriptedModelWorker& w) { w.script_predict_chunk_batch(std::vector{chunk_value(3), chunk_value(3)}); },
       {{WorkerOp::PredictChunkBatch, 1}}, 1},
      {"batch at horizon 1 despite a chunk batch", {.has_batch = true, .has_chunk_batch = true}, 1, 2, {},
       {{WorkerOp::PredictBatch, 1}}, 0},
      {"batch without chunks at horizon 3", {.has_batch = true}, 3, 2, {}, {{WorkerOp::PredictBatch, 1}}, 0},
      {"chunks of 3 and 2 steps: the shortest tail decides", {.has_chunk = true}, 4, 2,
       [](ScriptedModelWorker& w) {
         w.script_predict_chunk(std::optional<LaneOutput>(chunk_value(3)));
         w.script_predict_chunk(std::optional<LaneOutput>(chunk_value(2, 0.5)));
       },
       {{WorkerOp::PredictChunk, 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.capabilities);
    // Without this the engine of the previous row would go on calling the previous row's worker,
    // and the log of the new one would stay empty.
    engine_.reset();
    resolve("env", c.horizon);
    if (c.script) c.script(*worker_);
    Result out = predict(request("env", c.lanes));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->actions.size(), c.lanes);
    EXPECT_EQ(out->replay_frames.size(), c.frames);
    for (const auto& frame : out->replay_frames) EXPECT_EQ(frame.size(), c.lanes);
    // The expected counts are summed and compared with the whole log, so an extra call of an
    // operation that the row does not list fails too.
    EXPECT_EQ(worker_->calls().size(), [&] {
      std::size_t n = 0;
      for (const auto& [op, count] : c.calls) n += count;
      return n;
    }()) << "no other model call";
    for (const auto& [op, count] : c.calls) EXPECT_EQ(worker_->count(op), count);
    if (!c.script) {
      // An echoing model acts with each lane's own observation.
      for (std::size_t i = 0; i < c.lanes; ++i) expect_same(out->actions[i], lane_observation(i), "lane action");
    }
  }
}

// The two scripted chunks are consumed in lane order: the first, starting at 0.0, goes to lane 0
// and the second, starting at 0.5, to lane 1.
TEST_F(PredictPathTest, PerLaneCallsCarryTheirLanesEpisodeAndTheHorizon) {
  use({.has_chunk = true});
  resolve("env", 3);
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(3)));
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(3, 0.5)));
  Result out = predict(request("env", 2));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto calls = worker_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(calls[i].episode.has_value());
    EXPECT_EQ(calls[i].episode->episode_id, "ep-" + std::to_string(i));
    EXPECT_EQ(calls[i].horizon, 3u);
  }
  // Step 0 of each lane acts now; frame t holds step t + 1 of every lane.
  expect_same(out->actions[0], step_action(0.0), "lane 0 now");
  expect_same(out->actions[1], step_action(0.5), "lane 1 now");
  ASSERT_EQ(out->replay_frames.size(), 2u);
  // The first index is the frame and the second the lane. Frame 1 is step 2 of each chunk: 0.1 * 2
  // = 0.2 for lane 0, and 0.2 + 0.5 = 0.7 for lane 1.
  expect_same(out->replay_frames[1][0], step_action(0.2), "lane 0, frame 1");
  expect_same(out->replay_frames[1][1], step_action(0.7), "lane 1, frame 1");
}

// Pins the complete texts. An Internal failure of the worker, a wrong answer count, a missing
// chunk and a chunk that does not split get the model-input description after a line break. A
// Server failure, an empty listed chunk and an action that does not encode come back without it.
TEST_F(PredictPathTest, ModelCallFailuresCarryTheModelInputAndOtherFailuresDoNot) {
  const std::string one_lane = std::string(kOneLaneInput) + "1";
  const std::string two_lanes = std::string(kOneLaneInput) + "2";
  struct Case {
    const char* name;
    WorkerCapabilities capabilities;
    std::uint32_t horizon;
    std::size_t lanes;
    std::function<void(ScriptedModelWorker&)> script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"batch count", {.has_batch = true}, 1, 2,
       [](ScriptedModelWorker& w) { w.script_predict_batch(std::vector{step_value(0), step_value(0), step_value(0)}); },
       "model error: predict_batch returned 3 actions for 2 lanes\n" + two_lanes},
      {"chunk batch count", {.has_chunk_batch = true}, 2, 2,
       [](ScriptedModelWorker& w) { w.script_predict_chunk_batch(std::vector{chunk_value(2)}); },
       "model error: predict_chunk_batch returned 1 chunks for 2 lanes\n" + two_lanes},
      {"chunk corner without a chunk", {.has_chunk = true}, 2, 1,
       [](ScriptedModelWorker& w) { w.script_predict_chunk(std::optional<LaneOutput>()); },
       "model error: model reports a chunk corner (has_chunk) but predict_chunk returned None\n" + one_lane},
      {"chunk that does not split", {.has_chunk = true}, 2, 1,
       [](ScriptedModelWorker& w) {
         // Two fields of one chunk with 2 and 3 steps. There is no common step count to split by,
         // and the error names both numbers.
         adapters::ValueMap members;
         members.emplace("a", chunk_value(2));
         members.emplace("b", chunk_value(3));
         w.script_predict_chunk(std::optional<LaneOutput>(adapters::Value::map(std::move(members))));
       },
       "model error: action chunk fields disagree on horizon: 2 vs 3\n" + one_lane},
      {"worker's Internal failure", {}, 1, 1,
       [](ScriptedModelWorker& w) { w.script_predict(std::unexpected(wire::ServiceError::internal("ValueError: x"))); },
       "internal error: ValueError: x\n" + one_lane},
      {"worker's failure of another kind passes unchanged", {}, 1, 1,
       [](ScriptedModelWorker& w) { w.script_predict(std::unexpected(wire::ServiceError::server("gone"))); },
       "server error: gone"},
      {"empty listed chunk", {.has_chunk = true}, 2, 1,
       [](ScriptedModelWorker& w) {
         w.script_predict_chunk(std::optional<LaneOutput>(LaneOutput(std::vector<adapters::Value>{})));
       },
       "model error: a chunked model returned an empty action chunk"},
      {"action that does not encode", {}, 1, 1,
       [](ScriptedModelWorker& w) { w.script_predict(LaneOutput(adapters::Value::number(1))); },
       "model error: expected 3-dim model action, got shape (1,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.capabilities);
    engine_.reset();
    resolve("env", c.horizon);
    c.script(*worker_);
    Result out = predict(request("env", c.lanes));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.text);
    // The cast gives null for errors of another kind, so the flag is checked only on rows that end
    // in a model error.
    if (const auto* model = out.error().as<wire::ServiceModelError>()) {
      EXPECT_FALSE(model->is_recoverable);
    }
  }
}

// Call numbers start at 1, so failing call 2 hits lane 1 of three. The error still describes 3
// lanes, because the description covers the request's whole input and not just the lanes reached.
TEST_F(PredictPathTest, TheFirstFailingLaneEndsTheModelCalls) {
  resolve("env", 1);
  worker_->fail_on_call(WorkerOp::Predict, 2, wire::ServiceError::model({"lane broke", true}));
  Result out = predict(request("env", 3));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "model error: lane broke\n" + std::string(kOneLaneInput) + "3");
  EXPECT_TRUE(out.error().as<wire::ServiceModelError>()->is_recoverable) << "the worker's flag stays";
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 2u) << "lane 2 is never predicted";
}

TEST_F(PredictPathTest, LaneInputFailuresEndBeforeTheModelAndStillCountTheirAdapterTime) {
  struct Case {
    const char* name;
    std::function<void(ValidatedPredictRequest&)> spoil;
    std::string text;
  };
  // The text reports the lane count and the size of the episode list separately. Clearing the id
  // keeps the list at one entry, giving episodes=1; clearing the list gives episodes=0 while
  // num_envs stays 1.
  const std::vector<Case> cases = {
      {"empty episode id", [](ValidatedPredictRequest& r) { r.episodes[0].episode_id.clear(); },
       "model error: predict request lane 0 has no episode_id (num_envs=1, episodes=1); every lane must carry a "
       "non-empty episode_id"},
      {"fewer episodes than lanes decode", [](ValidatedPredictRequest& r) { r.episodes.clear(); },
       "model error: predict request lane 0 has no episode_id (num_envs=1, episodes=0); every lane must carry a "
       "non-empty episode_id"},
      {"no observation", [](ValidatedPredictRequest& r) { r.observation.reset(); },
       "model error: observation absent; a predict request must carry an observation"},
      {"no route spec", [](ValidatedPredictRequest& r) { r.route_spec.reset(); },
       "model error: observation missing env contract; cannot decode"},
  };
  resolve("env", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().take_counter();
    ValidatedPredictRequest r = request("env", 1);
    c.spoil(r);
    Result out = predict(std::move(r));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.text) << "no model-input description";
  }
  // Checked once after all rows: none of the spoiled requests may have reached the model, since
  // lane inputs are assembled before the first model call.
  EXPECT_TRUE(worker_->calls().empty());
  // The adapter time of a failed attempt is counted as well.
  ValidatedPredictRequest r = request("env", 1);
  r.episodes[0].episode_id.clear();
  // Taking the counter empties it, so the positive value read below can come only from the failed
  // predict in between.
  engine().take_counter();
  ASSERT_FALSE(predict(std::move(r)).has_value());
  EXPECT_GT(engine().take_counter(), 0u);
}

// Lanes are assembled in order, so by the time lane 2 fails on its empty id, lanes 0 and 1 have
// already stored their state. The failure does not roll that back, and held_totals() must report
// it.
TEST_F(PredictPathTest, EpisodeStateOfLanesBeforeAFailingLaneStaysAndIsCounted) {
  resolve("env", 1, testing::stacked_echo_route(2));
  ValidatedPredictRequest r = request("env", 3);
  r.episodes[2].episode_id.clear();
  ASSERT_FALSE(predict(std::move(r)).has_value());
  const auto totals = engine().held_totals();
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->first, 2u) << "lanes 0 and 1 keep their frame windows";
  EXPECT_GT(totals->second, 0u);

  // A later predict of the same episodes reuses their state.
  worker_->script_predict(LaneOutput(step_value(0)));
  // One answer per lane, because this worker has no batch capability. Scripted actions also keep
  // the result independent of the shape of the stacked input.
  worker_->script_predict(LaneOutput(step_value(0)));
  ASSERT_TRUE(predict(request("env", 2)).has_value());
  EXPECT_EQ(engine().held_totals()->first, 2u);
}

// Episode state follows the episode id and not the lane number, and a predict drops the state of
// episodes that it no longer carries.
TEST_F(PredictPathTest, AnEpisodeALaneNoLongerRunsLosesItsStateAtTheNextPredict) {
  resolve("env", 1, testing::stacked_echo_route(2));
  const auto predict_with = [this](std::vector<std::string> ids) {
    ValidatedPredictRequest r = request("env", ids.size());
    for (std::size_t lane = 0; lane < ids.size(); ++lane) r.episodes[lane].episode_id = ids[lane];
    for (std::size_t lane = 0; lane < ids.size(); ++lane) worker_->script_predict(LaneOutput(step_value(0)));
    EXPECT_TRUE(predict(std::move(r)).has_value());
    return engine().held_totals()->first;
  };
  struct Row {
    std::vector<std::string> lanes;
    std::uint64_t held;
    const char* why;
  };
  // The rows run in order on one engine, each starting from the state the last one left. After {a,
  // b}, the row {c, b} adds c and drops a, which keeps the count at 2; {b, d} drops c and adds d;
  // {e} drops both and leaves 1. Reordering the rows changes what they test.
  const std::vector<Row> rows = {
      {{"a", "b"}, 2, "one episode per lane"},
      {{"a", "b"}, 2, "the same episodes again"},
      {{"c", "b"}, 2, "lane 0 started c: a ended"},
      {{"b", "d"}, 2, "b moved to lane 0 and keeps its state; c ended"},
      {{"e"}, 1, "one lane left: b and d ended"},
  };
  for (const Row& row : rows) EXPECT_EQ(predict_with(row.lanes), row.held) << row.why;
}

// Without a route entry the blocking task hands the whole request to the worker, together with the
// horizon stored at resolve. The engine neither assembles inputs nor splits chunks here, so the
// scripted actions and frames must come back as they are.
TEST_F(PredictPathTest, ASpecLessRouteIsAnsweredWholeByTheWorker) {
  resolve("plain", 3, std::nullopt);
  PredictOutput scripted;
  scripted.actions.push_back(step_action(0.3));
  scripted.replay_frames.push_back({step_action(0.4)});
  worker_->script_spec_less_chunked(scripted);
  // Empties the counter first, so that the zero expected below speaks for this predict alone.
  engine().take_counter();
  Result out = predict(request("plain", 1));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->actions.size(), 1u);
  expect_same(out->actions[0], step_action(0.3), "action unchanged");
  ASSERT_EQ(out->replay_frames.size(), 1u);
  expect_same(out->replay_frames[0][0], step_action(0.4), "frame unchanged");
  const auto calls = worker_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, WorkerOp::PredictSpecLessChunked);
  EXPECT_EQ(calls[0].horizon, 3u);
  EXPECT_EQ(engine().take_counter(), 0u) << "no adapter work";

  // The worker's failure comes back unchanged, without a description.
  worker_->script_spec_less_chunked(std::unexpected(wire::ServiceError::model({"no lane", false})));
  out = predict(request("plain", 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "model error: no lane");

  // An id never resolved is spec-less with horizon 1.
  worker_->script_spec_less_chunked(scripted);
  ASSERT_TRUE(predict(request("unknown", 1)).has_value());
  EXPECT_EQ(worker_->calls().back().horizon, 1u);
}

TEST_F(PredictPathTest, ARoutedRequestIgnoresASpecLessHorizonOfTheSameId) {
  resolve("env", 1);
  // Both records now exist for the same id. The route lookup comes first and the spec-less horizon
  // is consulted only when it finds nothing, so the predict must show up as Predict and not as
  // PredictSpecLessChunked.
  resolve("env", 4, std::nullopt);  // the served route stays in place
  ASSERT_EQ(engine().spec_less_horizon("env"), 4u);
  Result out = predict(request("env", 1));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(model_ops(), std::vector<WorkerOp>{WorkerOp::Predict});
  EXPECT_TRUE(out->replay_frames.empty());
}

// The exception is turned into an Internal error that carries the task's name and the exception's
// text. Only call 1 throws, so the second predict shows whether the route survived.
TEST_F(PredictPathTest, AThrowingWorkerFailsThePredictAsAPanickedTask) {
  resolve("env", 1);
  worker_->throw_on_call(WorkerOp::Predict, 1, "kaboom");
  Result out = predict(request("env", 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "internal error: predict task panicked: kaboom");
  // The route entry was released: the route keeps serving.
  EXPECT_TRUE(predict(request("env", 1)).has_value());
}

// A predict run inline is offered only on a thread that runs its blocking
// work itself, and answers as the awaited predict does: the routed and the
// spec-less paths, and a throwing worker as a panicked task.
TEST_F(PredictPathTest, AnInlinePredictIsOfferedOnlyWhereBlockingWorkRunsInlineAndAnswersAsTheAwaitedOne) {
  EXPECT_FALSE(engine().predicts_inline());  // no caller loop on this thread
  resolve("routed", 1);
  struct Case {
    const char* env_id;
    bool throws;
  };
  // The id "spec-less" is never resolved, which sends it down the path without a route entry. The
  // throwing row comes last and reuses the route resolved above.
  const Case cases[] = {{"routed", false}, {"spec-less", false}, {"routed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env_id) + (c.throws ? ", throwing" : ""));
    // The worker counts its calls over the whole test: the next two.
    const auto ops = model_ops();
    // The first row makes two Predict calls, one awaited and one inline, and the spec-less row
    // makes none. The throwing row therefore counts 2, gets next = 3, and arms calls 3 and 4, one
    // for each way of running.
    const auto next = static_cast<std::size_t>(std::count(ops.begin(), ops.end(), WorkerOp::Predict)) + 1;
    if (c.throws) {
      worker_->throw_on_call(WorkerOp::Predict, next, "kaboom");
      worker_->throw_on_call(WorkerOp::Predict, next + 1, "kaboom");
    }
    const Result awaited = predict(request(c.env_id, 1, 0.25));
    // The coroutine lambda captures nothing and takes the engine and the request as parameters.
    // Its closure is gone once this declaration ends, but the parameters live in the coroutine
    // frame until the task has run below.
    base::CallerTask<std::optional<Result>> task(
        *rt_, [](ModelEngine& engine, ValidatedPredictRequest r) -> asio::awaitable<std::optional<Result>> {
          // An empty optional means that inline running was not offered, which keeps that case
          // apart from a predict that ran and failed.
          if (!engine.predicts_inline()) co_return std::nullopt;
          co_return engine.predict_inline(std::move(r));
        }(engine(), request(c.env_id, 1, 0.25)));
    // Has to precede run_until, because the coroutine asks predicts_inline() while it is being
    // run.
    task.set_blocking_inline(true);
    ASSERT_TRUE(task.run_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)).value_or(false));
    auto ran = task.take();
    ASSERT_TRUE(ran.has_value());
    ASSERT_TRUE(ran->has_value()) << "not offered inline";
    // Two layers come off here, the one from take() and the one that tells whether inline running
    // was offered. What remains is the predict's own result, which may still be an error.
    const Result& inline_result = **ran;
    ASSERT_EQ(inline_result.has_value(), awaited.has_value());
    if (!awaited) {
      EXPECT_EQ(inline_result.error().message(), awaited.error().message());
      continue;
    }
    ASSERT_EQ(inline_result->actions.size(), awaited->actions.size());
    for (std::size_t i = 0; i < awaited->actions.size(); ++i) {
      EXPECT_EQ(spaces::testing::value_difference(inline_result->actions[i], awaited->actions[i]), std::nullopt);
    }
    EXPECT_EQ(inline_result->replay_frames.size(), awaited->replay_frames.size());
  }
  // Inline running applies while the task is being driven and must not linger on this thread
  // afterwards.
  EXPECT_FALSE(engine().predicts_inline());
}

// Requests are grouped by the horizon of their route: a with 2 lanes and c with 1 share horizon 1
// and make one batch of 3, while b at horizon 4 makes a batch of 1. The worker has no chunk
// capability, so b's higher horizon still goes to PredictBatch. The calls run in a different order
// from the requests, yet the results must line up with the requests.
TEST_F(PredictPathTest, AFusedGroupedPredictBatchesEachHorizonOnceAndAnswersInRequestOrder) {
  use({.has_batch = true, .can_fuse = true});
  resolve("a", 1);
  resolve("b", 4);
  resolve("c", 1);
  resolve("plain", 1, std::nullopt);
  PredictOutput spec_less;
  spec_less.actions.push_back(step_action(0.9));
  worker_->script_spec_less_chunked(spec_less);
  std::vector<ValidatedPredictRequest> requests;
  requests.push_back(request("a", 2, 0.0));
  requests.push_back(request("b", 1, 0.3));
  requests.push_back(request("c", 1, 0.6));
  requests.push_back(request("plain", 1));
  std::vector<Result> results = predict_grouped(std::move(requests));
  ASSERT_EQ(results.size(), 4u);
  for (const Result& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();

  const auto calls = worker_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, WorkerOp::PredictSpecLessChunked) << "the spec-less request first, on its own";
  EXPECT_EQ(calls[1].op, WorkerOp::PredictBatch);
  EXPECT_EQ(calls[1].inputs, 3u) << "horizon 1 first: the lanes of a and c in one call";
  EXPECT_EQ(calls[2].op, WorkerOp::PredictBatch);
  EXPECT_EQ(calls[2].inputs, 1u);

  // The echoing batch hands each request its own lanes back.
  ASSERT_EQ(results[0]->actions.size(), 2u);
  expect_same(results[0]->actions[0], lane_observation(0, 0.0), "a lane 0");
  expect_same(results[0]->actions[1], lane_observation(1, 0.0), "a lane 1");
  expect_same(results[1]->actions[0], lane_observation(0, 0.3), "b lane 0");
  expect_same(results[2]->actions[0], lane_observation(0, 0.6), "c lane 0");
  expect_same(results[3]->actions[0], step_action(0.9), "spec-less answer unchanged");
}

TEST_F(PredictPathTest, AFailedFusedCallFailsEachRequestOfItsGroupWithItsOwnDescription) {
  use({.has_batch = true, .can_fuse = true});
  resolve("a", 1);
  resolve("b", 2);
  resolve("c", 1);
  // Batch call 1 is the horizon 1 group, which a and c share; b at horizon 2 is served by call 2
  // and must not be affected.
  worker_->fail_on_call(WorkerOp::PredictBatch, 1, wire::ServiceError::internal("RuntimeError: fused"));
  std::vector<ValidatedPredictRequest> requests;
  requests.push_back(request("a", 2));
  requests.push_back(request("b", 1));
  requests.push_back(request("c", 1));
  // Uses the route of c, so it would belong to the failing group if its observation were there.
  // Its own error shows that it was left out before the call.
  ValidatedPredictRequest broken = request("c", 1);
  broken.observation.reset();
  requests.push_back(std::move(broken));
  std::vector<Result> results = predict_grouped(std::move(requests));
  ASSERT_EQ(results.size(), 4u);
  ASSERT_FALSE(results[0].has_value());
  // The description is built per request: a reports its 2 lanes and c its 1, not the 3 lanes of
  // the fused call.
  EXPECT_EQ(results[0].error().message(), "internal error: RuntimeError: fused\n" + std::string(kOneLaneInput) + "2");
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().message(), "internal error: RuntimeError: fused\n" + std::string(kOneLaneInput) + "1");
  EXPECT_TRUE(results[1].has_value()) << "the other horizon's group is served";
  ASSERT_FALSE(results[3].has_value());
  EXPECT_EQ(results[3].error().message(), "model error: observation absent; a predict request must carry an observation")
      << "a request whose inputs do not assemble keeps its own failure and joins no call";
  EXPECT_EQ(worker_->count(WorkerOp::PredictBatch), 2u);
}

// The batch capability admits the group to the fused path, but at horizon 2 this worker has only
// the per-lane chunk call and no chunk batch. The horizon 2 requests are therefore served lane by
// lane, while c at horizon 1 still gets its batch call.
TEST_F(PredictPathTest, AGroupOfChunkedRoutesIsServedItemByItemWhenOnlyTheChunkCornerApplies) {
  use({.has_chunk = true, .has_batch = true, .can_fuse = true});
  resolve("a", 2);
  resolve("b", 2);
  resolve("c", 1);
  std::vector<ValidatedPredictRequest> requests;
  requests.push_back(request("a", 1));
  requests.push_back(request("b", 2));
  requests.push_back(request("c", 1));
  // One chunk for each horizon 2 lane: one for a and two for b.
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(2)));
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(2)));
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(2)));
  std::vector<Result> results = predict_grouped(std::move(requests));
  for (const Result& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(model_ops(), (std::vector<WorkerOp>{WorkerOp::PredictBatch, WorkerOp::PredictChunk,
                                                WorkerOp::PredictChunk, WorkerOp::PredictChunk}));
  // Item by item keeps each lane's episode.
  const auto calls = worker_->calls();
  // Call 0 is c's batch, call 1 is a's lane, and calls 2 and 3 are lanes 0 and 1 of b, hence the
  // second episode id.
  EXPECT_EQ(calls[3].episode->episode_id, "ep-1");
  EXPECT_EQ(results[1]->replay_frames.size(), 1u);
}

TEST_F(PredictPathTest, GroupedPredictRunsSequentiallyUnlessTheWorkerFusesAndThereAreTwoRequests) {
  struct Case {
    const char* name;
    WorkerCapabilities capabilities;
    std::size_t requests;
    std::size_t batches;
  };
  // Two requests served one after the other make two batch calls, and fused they make one. With a
  // single request the count is 1 either way. An empty group takes the sequential path, whose loop
  // does not run, and yields an empty result.
  const std::vector<Case> cases = {
      {"can_fuse false", {.has_batch = true}, 2, 2},
      {"one request", {.has_batch = true, .can_fuse = true}, 1, 1},
      {"no request", {.has_batch = true, .can_fuse = true}, 0, 0},
      {"fusing", {.has_batch = true, .can_fuse = true}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.capabilities);
    engine_.reset();
    resolve("a", 1);
    resolve("b", 1);
    std::vector<ValidatedPredictRequest> requests;
    for (std::size_t i = 0; i < c.requests; ++i) requests.push_back(request(i == 0 ? "a" : "b", 1));
    std::vector<Result> results = predict_grouped(std::move(requests));
    EXPECT_EQ(results.size(), c.requests);
    for (const Result& r : results) EXPECT_TRUE(r.has_value());
    EXPECT_EQ(worker_->count(WorkerOp::PredictBatch), c.batches);
  }
}

// An exception ends the single blocking task that serves the whole group, so no per-request result
// exists. The one error is copied to each request, with the name of the grouped task and without a
// model-input description.
TEST_F(PredictPathTest, AFusedTaskThatThrowsFailsEveryRequestWithTheSameText) {
  use({.has_batch = true, .can_fuse = true});
  resolve("a", 1);
  resolve("b", 1);
  worker_->throw_on_call(WorkerOp::PredictBatch, 1, "batch exploded");
  std::vector<ValidatedPredictRequest> requests;
  requests.push_back(request("a", 1));
  requests.push_back(request("b", 1));
  std::vector<Result> results = predict_grouped(std::move(requests));
  ASSERT_EQ(results.size(), 2u);
  for (const Result& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "internal error: grouped predict task panicked: batch exploded");
  }
}

TEST_F(PredictPathTest, AModelCallInProgressHoldsNeitherItsRouteEntryNorTheEngine) {
  resolve("env", 1);
  auto gate = worker_->gate_call(WorkerOp::Predict, 1);
  // The threads below read engine_ directly, so the engine must exist before they start.
  engine();
  auto first = std::async(std::launch::async, [&] {
    return rt_->block_on([&]() -> asio::awaitable<Result> {
      auto pending = engine_->predict(request("env", 1));
      co_return co_await std::move(pending);
    }());
  });
  // Waiting here makes sure that the first request takes the gated call 1. The second then becomes
  // call 2, which no gate holds.
  gate->wait_until_reached();
  // The first predict is inside its model call: the same route assembles
  // and serves another request meanwhile.
  auto second = std::async(std::launch::async, [&] {
    return rt_->block_on([&]() -> asio::awaitable<Result> {
      auto pending = engine_->predict(request("env", 1, 0.5));
      co_return co_await std::move(pending);
    }());
  });
  // The outcome is only noted here and checked after the gate is open. A future from std::async
  // waits for its thread when destroyed, so leaving the test with the gate closed would hang it
  // instead of failing it.
  const bool served_meanwhile = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate->open();
  EXPECT_TRUE(served_meanwhile) << "the route entry was held across the model call";
  auto second_result = second.get();
  // The outer value belongs to block_on and the inner one to the predict, so both have to be
  // checked before the actions are read.
  ASSERT_TRUE(second_result.has_value());
  ASSERT_TRUE(second_result->has_value()) << (*second_result).error().message();
  expect_same((*second_result)->actions[0], lane_observation(0, 0.5), "second request's own action");
  auto first_result = first.get();
  ASSERT_TRUE(first_result.has_value());
  EXPECT_TRUE(first_result->has_value());
}

TEST(ModelInputDescription, DescribesEachKindOfValue) {
  using adapters::Value;
  // Fills the tensor with as many zeros as the shape holds: {2, 2, 3} gives 12. An empty shape
  // leaves n at 1, the single element of a scalar tensor, which is described as int64[].
  auto tensor = [](std::vector<std::int64_t> shape, spaces::DType dtype) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<spaces::Scalar> zeros(static_cast<std::size_t>(n), spaces::Scalar::from_float(0));
    return Value::tensor(spaces::testing::tensor_of(std::move(zeros), std::move(shape), dtype));
  };
  adapters::ValueMap members;
  // Inserted as state and then image, but the expected text lists image first, so the description
  // does not follow insertion order.
  members.emplace("state", tensor({7}, spaces::DType::Float32));
  members.emplace("image", tensor({2, 2, 3}, spaces::DType::Uint8));
  struct Case {
    Value value;
    std::string text;
  };
  // Tensors are described by type and shape, text and bytes by length, and a list by its length
  // and the kind of its first element. The text "x" in the mixed list therefore leaves no trace.
  const std::vector<Case> cases = {
      {tensor({3}, spaces::DType::Float32), "float32[3]"},
      {Value::map(members), "{image: uint8[2, 2, 3], state: float32[7]}"},
      {tensor({}, spaces::DType::Int64), "int64[]"},
      {Value::text("abc"), "text(len=3)"},
      {Value::bytes(spaces::Bytes(2)), "bytes(len=2)"},
      {Value::number(4.5), "number"},
      {Value::list({Value::number(1), Value::text("x")}), "list(len=2, first=number)"},
      {Value::list({}), "list(len=0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::describe_value(c.value), c.text);

  // Only the first lane is described, followed by the number of lanes. The second lane is a plain
  // number here and appears just in the count of 2.
  const std::vector<Value> lanes = {tensor({3}, spaces::DType::Float32), Value::number(1)};
  EXPECT_EQ(internal::describe_model_input(lanes), "adapter-assembled model input (per lane): float32[3]; lanes: 2");
  EXPECT_EQ(internal::describe_model_input({}), "adapter-assembled model input: (no lanes)");
}

}  // namespace model_engine_predict
}  // namespace tavrel::model
