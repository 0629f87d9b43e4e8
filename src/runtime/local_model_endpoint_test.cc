// The local model endpoint: the checks and encoding of the engine's
// frames, the timing record, and what reaches the engine, over a handler
// whose answers the test sets; and the engine's own end of episodes over a
// real engine with the native test worker.
#include "runtime/local_model_endpoint.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "model/engine/model_engine.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::runtime {
namespace local_model_endpoint_test {

namespace model_pb = wire::model_pb;
using spaces::ValueTree;

// Answers predict from its script, counts the counter reads and keeps the
// last request and end of episodes it was given.
class ScriptedHandler final : public model::ModelHandler {
 public:
  // The script has no default, and both predicts dereference it unchecked, so a test whose request
  // reaches the handler must set it first. It stays in place after a call, so one script serves
  // several predicts.
  std::optional<std::expected<model::PredictOutput, wire::ServiceError>> answer;
  // Episodes first, then state bytes: {5, 4096} comes back as held_episodes 5 and held_state_bytes
  // 4096.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  std::uint64_t adapter_ns = 0;
  // Counts the coroutine and the inline predict together, so a valid request sent through
  // both_ways adds two.
  std::atomic<int> predicts{0};
  std::atomic<int> counter_reads{0};
  // Holds the request itself, moved in, so a test can compare the very contract pointer the
  // endpoint attached.
  std::optional<model::ValidatedPredictRequest> last_request;
  std::optional<std::pair<std::string, std::vector<std::string>>> last_episode_end;

  // Present to satisfy the interface. It touches neither the script nor the counts, so a call that
  // landed here would not show up in predicts.
  asio::awaitable<std::expected<void, wire::ServiceError>> predict_discarding_actions(
      model::ValidatedPredictRequest) override {
    co_return std::expected<void, wire::ServiceError>{};
  }
  asio::awaitable<std::expected<model::PredictOutput, wire::ServiceError>> predict(
      model::ValidatedPredictRequest request) override {
    ++predicts;
    last_request = std::move(request);
    // Returns a copy. Moving the script out would leave the inline predict that follows in
    // both_ways with an emptied answer to compare against.
    co_return *answer;
  }
  // Opens the endpoint's inline path, which both_ways requires before it calls predict_inline.
  bool predicts_inline() const override { return true; }
  std::expected<model::PredictOutput, wire::ServiceError> predict_inline(
      model::ValidatedPredictRequest request) override {
    ++predicts;
    last_request = std::move(request);
    return *answer;
  }
  asio::awaitable<std::vector<std::expected<model::PredictOutput, wire::ServiceError>>> predict_grouped(
      std::vector<model::ValidatedPredictRequest>) override {
    co_return std::vector<std::expected<model::PredictOutput, wire::ServiceError>>{};
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const override { return held; }
  // Reading resets: with adapter_ns at 1234 the first read returns 1234 and a second returns 0.
  // The read count lets a test tell a counter that was left alone from one that was read while it
  // stood at 0.
  std::uint64_t take_counter() override {
    ++counter_reads;
    return std::exchange(adapter_ns, 0);
  }
  // The answer of a model without a configure hook, so nothing here depends on a resolved route.
  std::shared_ptr<model::AdapterRoutes> adapter_routes() override { return nullptr; }
  asio::awaitable<std::expected<void, wire::ServiceError>> on_episode_end(
      std::string env_id, std::vector<std::string> episode_ids) override {
    // Replaces the pair of an earlier call. An unset value therefore means no end of episodes
    // arrived at all.
    last_episode_end.emplace(std::move(env_id), std::move(episode_ids));
    co_return std::expected<void, wire::ServiceError>{};
  }
  asio::awaitable<std::expected<void, wire::ServiceError>> close() override {
    co_return std::expected<void, wire::ServiceError>{};
  }
};

// Two lanes of a discrete space whose valid actions are 0, 1 and 2. The tests rely on 7 and 9
// being refused, and on the action space being the same object they decode replies with.
std::shared_ptr<const wire::EnvContract> discrete_contract() {
  auto contract = std::make_shared<wire::EnvContract>();
  contract->id = "E";
  contract->action_space = spaces::testing::discrete_record(3);
  contract->observation_space = spaces::testing::discrete_record(3);
  contract->num_envs = 2;
  return contract;
}

// Two episodes, one for each lane, with different ids because validation refuses duplicates. The
// observation stays unset; ScriptedHandler does not look at it.
model_pb::PredictRequest two_lane_request() {
  model_pb::PredictRequest request;
  request.context = model_pb::AdapterContext{.session_id = "S", .env_id = "E", .request_id = "E:step_observation:1"};
  request.episode_info.resize(2);
  request.episode_info[0].episode_id = "a";
  request.episode_info[1].episode_id = "b";
  return request;
}

// The position in the list is the lane: lanes({0, 2}) gives lane 0 the action 0 and lane 1 the
// action 2.
std::vector<ValueTree> lanes(std::vector<std::int64_t> values) {
  std::vector<ValueTree> out;
  for (auto v : values) out.push_back(ValueTree::discrete(v));
  return out;
}

class LocalModelEndpointTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<const wire::EnvContract> contract_ = discrete_contract();
  // Must stay below handler_ and contract_: members are initialised in declaration order and this
  // initialiser reads both.
  LocalModelEndpoint endpoint_{handler_, contract_, 2};

  // The reply of the coroutine predict, after checking that the inline
  // predict (the engine's answer unchanged) gives the same one.
  std::expected<PredictReply, RuntimeError> predict(model::PredictOutput output) {
    handler_->answer = std::move(output);
    return both_ways(two_lane_request());
  }

  // Sends one request through the coroutine predict and then the inline one, and compares the two
  // outcomes. A valid request thus reaches the handler twice. Measured durations are left out of
  // the comparison, since they differ from run to run.
  std::expected<PredictReply, RuntimeError> both_ways(const model_pb::PredictRequest& request) {
    // The first predict drains this counter, so its value is saved and put back before the second.
    // With 1234 scripted, the inline predict would otherwise report 0 against the coroutine's 1234
    // and the comparison below would fail.
    const std::uint64_t adapter_ns = handler_->adapter_ns;
    auto awaited = run(endpoint_.predict(request));
    handler_->adapter_ns = adapter_ns;
    EXPECT_TRUE(endpoint_.predicts_inline());
    auto inline_reply = endpoint_.predict_inline(request);
    EXPECT_EQ(inline_reply.has_value(), awaited.has_value());
    // When one way succeeded and the other failed, neither branch runs; the has_value check above
    // has already recorded that mismatch.
    if (awaited && inline_reply) {
      EXPECT_EQ(inline_reply->response, awaited->response);
      EXPECT_EQ(inline_reply->timing.adapter_ns, awaited->timing.adapter_ns);
      EXPECT_EQ(inline_reply->timing.held_episodes, awaited->timing.held_episodes);
      EXPECT_EQ(inline_reply->timing.held_state_bytes, awaited->timing.held_state_bytes);
    } else if (!awaited && !inline_reply) {
      EXPECT_EQ(inline_reply.error(), awaited.error());
    }
    return awaited;
  }

  // The failure's model text, after checking that it is the endpoint's.
  static std::string failure_text(const std::expected<PredictReply, RuntimeError>& reply) {
    // The bracketed texts stand in for a failure message, so a wrong outcome shows up as a
    // readable mismatch in the caller's comparison instead of a null dereference.
    if (reply.has_value()) return "<success>";
    const auto* failed = reply.error().as<RuntimeError::ModelRequestFailed>();
    if (failed == nullptr) return "<not ModelRequestFailed>";
    EXPECT_EQ(failed->component, "local-model");
    EXPECT_FALSE(failed->recoverable);
    // The message is the source error's own text, kind prefix included, as in "internal error:
    // engine broke". The longer text that names the endpoint comes from RuntimeError's message().
    EXPECT_EQ(failed->message, failed->source.message());
    return failed->message;
  }
};

TEST_F(LocalModelEndpointTest, APredictEncodesEveryFrameAndEchoesTheContext) {
  handler_->adapter_ns = 1234;
  handler_->held = std::pair<std::uint64_t, std::uint64_t>{5, 4096};
  // The first member is the current frame, the second the further frames in order. All three
  // differ, so a lost, repeated or reordered frame is caught when they are decoded below.
  auto reply = predict(model::PredictOutput{lanes({0, 2}), {lanes({1, 1}), lanes({2, 0})}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();

  ASSERT_EQ(reply->response.actions.size(), 3u);  // the current frame and two further ones
  const std::vector<std::vector<std::int64_t>> expected = {{0, 2}, {1, 1}, {2, 0}};
  for (std::size_t f = 0; f < expected.size(); ++f) {
    // Decodes with the contract's own action space and two lanes, so the encoding is checked by
    // what it means and not by its bytes.
    auto decoded = wire::decode_space_value(reply->response.actions[f], *contract_->action_space, 2);
    ASSERT_TRUE(decoded.has_value()) << f;
    ASSERT_EQ(decoded->size(), 2u) << f;
    for (std::size_t lane = 0; lane < 2; ++lane) {
      EXPECT_EQ(spaces::testing::value_difference((*decoded)[lane], ValueTree::discrete(expected[f][lane])),
                std::nullopt)
          << f << "/" << lane;
    }
  }
  EXPECT_EQ(reply->response.context, two_lane_request().context);

  const RoundTiming& timing = reply->timing;
  ASSERT_TRUE(timing.endpoint_total_ns.has_value());
  // A lower bound, because the total also covers the work between the three measured phases and
  // the clock readings vary.
  EXPECT_GE(*timing.endpoint_total_ns, timing.decode_ns + timing.user_ns + timing.encode_ns);
  EXPECT_EQ(timing.queue_ns, 0u);
  EXPECT_EQ(timing.in_flight, 0u);
  EXPECT_EQ(timing.adapter_ns, 1234u);
  EXPECT_EQ(timing.held_episodes, 5u);
  EXPECT_EQ(timing.held_state_bytes, 4096u);
  EXPECT_FALSE(timing.lane_skew_ns.has_value());
  EXPECT_FALSE(timing.group_size.has_value());

  // The engine got the validated request with the route's contract in it.
  ASSERT_TRUE(handler_->last_request.has_value());
  // Compares shared pointers: the engine must get the endpoint's own contract object, not an equal
  // copy.
  EXPECT_EQ(handler_->last_request->route_spec, contract_);
  EXPECT_EQ(handler_->last_request->lanes, 2u);
}

TEST_F(LocalModelEndpointTest, FramesThatDoNotFitTheLanesOrTheSpaceFail) {
  struct Case {
    const char* name;
    model::PredictOutput output;
    std::string text;
  };
  // Each case breaks one rule. The three actions 0, 1 and 2 all lie in the space, so the count
  // alone can refuse them. The wording also tells the frames apart: "predict returned" for the
  // current frame, "chunk replay frame produced" for a further one.
  const std::vector<Case> cases = {
      {"three actions for two lanes", {lanes({0, 1, 2}), {}}, "model error: predict returned 3 actions for 2 lanes"},
      {"no action at all", {{}, {}}, "model error: predict returned 0 actions for 2 lanes"},
      // The first frame passed; the further one is short.
      {"a further frame of one action", {lanes({0, 1}), {lanes({1})}},
       "model error: chunk replay frame produced 1 actions for 2 lanes"},
      {"lane 1 outside the space while lane 0 conforms", {lanes({0, 7}), {}},
       "model error: model action for lane 1 does not match the action space: $: value 7 not in range [0, 3)"},
      {"a further frame's lane 0 outside the space", {lanes({0, 1}), {lanes({9, 0})}},
       "model error: model action for lane 0 does not match the action space: $: value 9 not in range [0, 3)"},
  };
  // Each output goes through predict(), so the coroutine and the inline path must refuse it with
  // the same error.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(predict(c.output)), c.text) << c.name;
  }
}

TEST_F(LocalModelEndpointTest, HeldEpisodesAboveTheUnsigned32BitRangeAreClamped) {
  // 2^33 is 8589934592, above the 32-bit maximum of 4294967295. A plain narrowing would keep the
  // low 32 bits, which are all zero, and report no held episodes; the clamp reports the maximum
  // instead.
  handler_->held = std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 33, 7};
  auto reply = predict(model::PredictOutput{lanes({0, 0}), {}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->timing.held_episodes, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(reply->timing.held_state_bytes, 7u);
}

TEST_F(LocalModelEndpointTest, ABadRequestFailsBeforeTheEngineIsAsked) {
  handler_->adapter_ns = 99;
  auto request = two_lane_request();
  request.context.reset();
  // A good answer is scripted although it must not be used: a request that slipped past validation
  // would then succeed and be caught by the text and the counts.
  handler_->answer = model::PredictOutput{lanes({0, 0}), {}};
  auto reply = both_ways(request);
  EXPECT_EQ(failure_text(reply), "internal error: model request missing adapter context");
  EXPECT_EQ(handler_->predicts.load(), 0);
  // Covers both ways of predicting, since the count runs on across them. The check of adapter_ns
  // below speaks for the inline predict alone, because both_ways restores the value after the
  // coroutine one.
  EXPECT_EQ(handler_->counter_reads.load(), 0);
  EXPECT_EQ(handler_->adapter_ns, 99u);  // left for the next predict to report
}

TEST_F(LocalModelEndpointTest, AContractWithoutActionSpaceFailsBeforeTheEngine) {
  // Works on a copy, because the fixture's contract is const and shared with endpoint_. The
  // changed copy needs an endpoint of its own.
  auto contract = std::make_shared<wire::EnvContract>(*contract_);
  contract->action_space.reset();
  LocalModelEndpoint endpoint(handler_, contract, 2);
  handler_->answer = model::PredictOutput{lanes({0, 0}), {}};
  auto reply = run(endpoint.predict(two_lane_request()));
  EXPECT_EQ(failure_text(reply), "model error: model route contract missing action space");
  EXPECT_EQ(handler_->predicts.load(), 0);
}

TEST_F(LocalModelEndpointTest, AnEngineFailureIsPassedOnAfterTheCountersAreRead) {
  handler_->adapter_ns = 5;
  handler_->answer = std::unexpected(wire::ServiceError::internal("engine broke"));
  // Runs the coroutine predict alone. Through both_ways the counter would be read twice and the
  // count of one below would not hold.
  auto reply = run(endpoint_.predict(two_lane_request()));
  EXPECT_EQ(failure_text(reply), "internal error: engine broke");
  // Read and reset even though the predict failed: reported exactly once.
  EXPECT_EQ(handler_->counter_reads.load(), 1);
  EXPECT_EQ(handler_->adapter_ns, 0u);
}

TEST_F(LocalModelEndpointTest, ResetAdapterNamesTheContextsEnvironmentOrNone) {
  model_pb::ResetAdapterRequest request;
  request.episode_ids = {"a", "b"};
  ASSERT_TRUE(run(endpoint_.reset_adapter(request)).has_value());
  // Comparing the optional with a pair also proves the call arrived, since an unset optional
  // equals no pair. Without a context the episodes are still passed on, under an empty env id.
  EXPECT_EQ(handler_->last_episode_end,
            (std::pair<std::string, std::vector<std::string>>{"", {"a", "b"}}));

  request.context = model_pb::AdapterContext{.session_id = "S", .env_id = "E", .request_id = "r"};
  ASSERT_TRUE(run(endpoint_.reset_adapter(request)).has_value());
  EXPECT_EQ(handler_->last_episode_end->first, "E");
}

// Releases once with an empty request and once with the context of an environment the endpoint
// does not know. Both succeed, and no predict reaches the handler.
TEST_F(LocalModelEndpointTest, ReleaseSucceedsWhateverItHolds) {
  model_pb::ReleaseAdapterRequest empty;
  EXPECT_TRUE(run(endpoint_.release_adapter(empty)).has_value());
  model_pb::ReleaseAdapterRequest foreign;
  foreign.reason = "anything";
  foreign.context = model_pb::AdapterContext{.session_id = "x", .env_id = "unknown", .request_id = ""};
  EXPECT_TRUE(run(endpoint_.release_adapter(foreign)).has_value());
  EXPECT_EQ(handler_->predicts.load(), 0);
}

class LocalModelEndpointEngineTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<model::testing::ScriptedModelWorker> worker_ =
      std::make_shared<model::testing::ScriptedModelWorker>();
  // The engine shares the worker with the test, which keeps its own handle to script failures and
  // count calls. It is built on the fixture's runtime and must precede endpoint_, which takes it.
  std::shared_ptr<model::ModelEngine> engine_ = model::engine_new(*rt_, worker_);
  LocalModelEndpoint endpoint_{engine_, discrete_contract(), 2};
};

TEST_F(LocalModelEndpointEngineTest, ResetAdapterEndsEachEpisodeAtTheModelAndAFailureIsTheEngines) {
  model_pb::ResetAdapterRequest request;
  request.episode_ids = {"a", "b"};
  ASSERT_TRUE(run(endpoint_.reset_adapter(request)).has_value());
  // The engine makes one worker call for each episode id, so the two ids give two calls.
  EXPECT_EQ(worker_->count(model::testing::WorkerOp::OnEpisodeEnd), 2u);

  // The worker numbers its calls across the whole test. The first reset made calls 1 and 2, so
  // call 3 is episode "a" of the second reset.
  worker_->fail_on_call(model::testing::WorkerOp::OnEpisodeEnd, 3,
                        wire::ServiceError::model(wire::ServiceModelError{.message = "no", .is_recoverable = true}));
  auto failed = run(endpoint_.reset_adapter(request));
  ASSERT_FALSE(failed.has_value());
  const auto* error = failed.error().as<RuntimeError::ModelRequestFailed>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "model error: no");
  EXPECT_FALSE(error->recoverable);  // the endpoint's rule, whatever the source says
}

TEST_F(LocalModelEndpointEngineTest, AValidationFailureLeavesTheEnginesCounterUnread) {
  auto request = two_lane_request();
  // Both lanes now claim episode "a", which validation refuses before any worker operation runs.
  request.episode_info[1].episode_id = "a";
  auto reply = run(endpoint_.predict(std::move(request)));
  ASSERT_FALSE(reply.has_value());
  // This is RuntimeError's full text, which puts the endpoint's component in front of the model
  // text that failure_text would return.
  EXPECT_EQ(reply.error().message(), "model endpoint local-model request failed: internal error: model predict has "
                                     "duplicate episode_id a");
  EXPECT_EQ(worker_->calls().size(), 0u);
}

spaces::SpaceSpec unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

// The three components differ, so a swapped or shifted element shows up as a difference. They stay
// inside unit_box while v is at most 0.98; the largest used here, 0.9, ends at 0.92.
spaces::ValueTree box_value(double v) {
  return spaces::ValueTree::tensor(spaces::testing::f32_tensor({v, v + 0.01, v + 0.02}));
}

// The engine with the scripted worker and configure hook, behind the
// endpoint, for a float32[3] route of one or two lanes.
class LocalModelEndpointPredictTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<model::testing::ScriptedModelWorker> worker_ =
      std::make_shared<model::testing::ScriptedModelWorker>();
  std::shared_ptr<model::testing::ScriptedConfigureHook> hook_ =
      std::make_shared<model::testing::ScriptedConfigureHook>();
  std::shared_ptr<model::ModelEngine> engine_ = model::engine_new(*rt_, worker_, hook_);
  // Built in a lambda because the member points to a const contract, which cannot be filled in
  // afterwards.
  std::shared_ptr<const wire::EnvContract> contract_ = [] {
    auto contract = std::make_shared<wire::EnvContract>();
    contract->id = "E";
    contract->observation_space = unit_box();
    contract->action_space = unit_box();
    contract->num_envs = 1;
    return contract;
  }();

  // A request of `lanes` lanes observing box_value(0.1 * lane).
  model_pb::PredictRequest request(std::size_t lanes) {
    // Ids run "ep-0", "ep-1" and so on, so they do not collide. Lane 1 observes 0.1, 0.11 and
    // 0.12. From lane 10 on the values would leave the box, as 0.1 * 10 gives 1.0, 1.01 and 1.02.
    model_pb::PredictRequest out;
    out.context = model_pb::AdapterContext{.session_id = "S", .env_id = "E", .request_id = "E:step_observation:1"};
    std::vector<spaces::ValueTree> values;
    for (std::size_t i = 0; i < lanes; ++i) {
      out.episode_info.push_back(model_pb::EpisodeInfo{"ep-" + std::to_string(i), std::nullopt});
      values.push_back(box_value(0.1 * static_cast<double>(i)));
    }
    out.observation = *wire::encode_space_value(values, unit_box());
    return out;
  }
};

TEST_F(LocalModelEndpointPredictTest, AServedRouteDecodesUnderTheEndpointsContract) {
  // Without the contract in the request the engine could not decode the
  // observation of a served route at all.
  hook_->script(std::optional<model::ServedRoute>(model::testing::echo_route()));
  // The hook is scripted before any route is resolved, so the resolve below can pick up the echo
  // route.
  auto routes = engine_->adapter_routes();
  ASSERT_NE(routes, nullptr);
  // The id outlives the call: the coroutine starts only when awaited and
  // reads its arguments then.
  const std::string env_id = "E";
  // The lambda captures by reference, which holds because run() finishes the coroutine before this
  // statement ends and the closure goes away. The route is resolved under "E", the env id that
  // request() puts in its context.
  auto resolved = run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
    auto pending = routes->resolve_adapter(env_id, *contract_, 1);
    co_return co_await std::move(pending);
  }());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();

  LocalModelEndpoint endpoint(engine_, contract_, 1);
  auto reply = run(endpoint.predict(request(1)));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->response.actions.size(), 1u);
  auto decoded = wire::decode_space_value(reply->response.actions[0], unit_box(), 1);
  ASSERT_TRUE(decoded.has_value());
  // The echo route returns the observation as the action. Lane 0 observed box_value(0.0), and both
  // spaces are unit_box, so the decoded action must equal it.
  EXPECT_EQ(spaces::testing::value_difference((*decoded)[0], box_value(0.0)), std::nullopt);
  EXPECT_TRUE(reply->timing.endpoint_total_ns.has_value());
  EXPECT_TRUE(reply->timing.held_episodes.has_value());
  EXPECT_TRUE(reply->timing.held_state_bytes.has_value());
  EXPECT_EQ(reply->timing.queue_ns, 0u);
  EXPECT_EQ(reply->timing.in_flight, 0u);
}

TEST_F(LocalModelEndpointPredictTest, TheEnginesFramesAreCheckedPerLane) {
  // A route without a served route: the worker's answer comes back as it is.
  struct Case {
    const char* name;
    model::PredictOutput output;
    std::string failure;  // empty: success
    std::size_t frames;
  };
  // In the second case the first frame passes, so the failure must come from the further one. The
  // last case succeeds with the current frame and two further ones, three in all. The frame count
  // of 0 in the failing cases is not read.
  const std::vector<Case> cases = {
      {"three values for two lanes", {{box_value(0), box_value(0), box_value(0)}, {}},
       "model error: predict returned 3 actions for 2 lanes", 0},
      {"a short further frame after a good first one", {{box_value(0), box_value(0)}, {{box_value(0)}}},
       "model error: chunk replay frame produced 1 actions for 2 lanes", 0},
      {"lane 1 of the wrong kind", {{box_value(0), spaces::ValueTree::discrete(1)}, {}},
       "model error: model action for lane 1 does not match the action space: $: expected Box value", 0},
      {"two further frames",
       {{box_value(0), box_value(0)}, {{box_value(0.5), box_value(0.5)}, {box_value(0.9), box_value(0.9)}}},
       "",
       3},
  };
  // Two lanes although contract_ says one environment: the endpoint checks frames against the
  // count given to its constructor.
  LocalModelEndpoint endpoint(engine_, contract_, 2);
  for (const auto& c : cases) {
    // The script is replaced for each case, while the engine and the endpoint are shared by all of
    // them.
    worker_->script_spec_less_chunked(c.output);
    auto reply = run(endpoint.predict(request(2)));
    if (c.failure.empty()) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->response.actions.size(), c.frames) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      const auto* failed = reply.error().as<RuntimeError::ModelRequestFailed>();
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->message, c.failure) << c.name;
    }
  }
}

}  // namespace local_model_endpoint_test
}  // namespace tavrel::runtime
