/*
 * Tests the predict and grouped predict steps in two ways: end to end against a real engine over a
 * scripted worker and configure hook, and on hand-made outputs fed straight to the reply builders.
 * A route has to exist in both the engine and the table before a request for it can be served, so
 * the end-to-end tests resolve first. The serving helpers then run preparation, the engine call
 * and reply building in that order, each finished before the next begins. Observations and actions
 * share one space, which lets a worker that echoes its observation produce a valid action.
 */
#include "model/server/predict_requests.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "model/engine/model_engine.h"
#include "model/model_log_targets.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::model {
namespace predict_requests {

using testing::ScriptedConfigureHook;
using testing::ScriptedModelWorker;
using testing::WorkerCapabilities;
using testing::WorkerOp;
using wire::model_pb::GroupedPredictResult;
using wire::model_pb::ModelError;
using wire::model_pb::PredictResponse;

// Requests are encoded, contracts declared and replies decoded with this one space, so a change
// here reaches all three together.
spaces::SpaceSpec unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

// One number identifies a whole action, which keeps expected values short. It must stay within
// [-1, 1] to belong to unit_box.
spaces::ValueTree action(double v) { return spaces::ValueTree::tensor(spaces::testing::f32_tensor({v, v, v})); }

// Row s holds 0.1 s in all three elements, so a step can be told from its value. Three steps give
// rows of 0, 0.1 and 0.2 in a tensor of shape {3, 3}.
adapters::Value chunk_value(std::int64_t steps) {
  std::vector<double> values;
  for (std::int64_t s = 0; s < steps; ++s) {
    for (int k = 0; k < 3; ++k) values.push_back(0.1 * static_cast<double>(s));
  }
  // The shape has no lane axis: the value is what one lane's chunk call returns.
  return adapters::Value::tensor(spaces::testing::f32_tensor(std::move(values), {steps, 3}));
}

// The actions of one reply entry, decoded back for `lanes` lanes.
std::vector<spaces::ValueTree> decoded(const wire::spaces_pb::SpaceValue& frame, std::uint64_t lanes) {
  // Decoding takes the lane count the reply was built for. A failure is recorded and gives an
  // empty vector, so callers assert the size before they index.
  auto values = wire::decode_space_value(frame, unit_box(), lanes);
  EXPECT_TRUE(values.has_value());
  return values ? std::move(*values) : std::vector<spaces::ValueTree>{};
}

// A difference comes back as text and equality as nullopt, so the failure message can say both
// where and how the values differ.
void expect_same(const spaces::ValueTree& got, const spaces::ValueTree& want, const std::string& where) {
  auto difference = spaces::testing::value_difference(got, want);
  EXPECT_FALSE(difference.has_value()) << where << ": " << difference.value_or("");
}

// Holds the two places a route lives, the engine and the table, and the scripted parts behind the
// engine. The engine is built late so that a test can still choose the worker's capabilities.
class PredictRequestsTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_;
  ModelRouteTable table_;

  // Call this before anything that reaches engine(), resolve included. The engine takes worker_
  // when it is built, so a later swap would leave it on the old worker while the test scripts the
  // new one.
  void use(WorkerCapabilities capabilities) { worker_ = std::make_shared<ScriptedModelWorker>(capabilities); }

  // Builds the engine on first use and returns the same one afterwards, so routes resolved earlier
  // in a test remain known to it.
  ModelEngine& engine() {
    if (!engine_) engine_ = engine_new(*rt_, worker_, hook_);
    return *engine_;
  }

  // What a resolve_adapter request leaves behind: the engine's route and
  // the table's entry.
  std::shared_ptr<const wire::EnvContract> resolve(const std::string& env_id, std::uint32_t horizon = 1,
                                                   std::optional<std::string> edition = std::nullopt) {
    // The hook's answer has to be in place before resolve_adapter runs below.
    hook_->script(std::optional<ServedRoute>(testing::echo_route()));
    auto routes = engine().adapter_routes();
    auto contract = std::make_shared<wire::EnvContract>();
    contract->id = env_id;
    contract->observation_space = unit_box();
    contract->action_space = unit_box();
    // The table entry and the returned pointer share this one contract, which is what lets a test
    // compare addresses to prove that preparation did not copy it.
    std::shared_ptr<const wire::EnvContract> spec = contract;
    // The closure is a temporary that lives to the end of this statement. Its captures stay valid
    // because run waits for the coroutine to finish within it.
    run([&]() -> asio::awaitable<void> {
      auto resolving = routes->resolve_adapter(env_id, *spec, horizon);
      auto resolved = co_await std::move(resolving);
      // EXPECT and not ASSERT, because the plain return inside ASSERT is not allowed in a
      // coroutine. The table insert below therefore happens even after a failed resolve.
      EXPECT_TRUE(resolved.has_value());
      auto inserting = table_.insert(env_id, ModelRouteEntry{std::move(edition), spec});
      co_await std::move(inserting);
    }());
    return spec;
  }

  // A wire request for `lanes` lanes of `env_id`, lane i observing
  // action(0.1 i) with episode "ep-{i}".
  wire::model_pb::PredictRequest wire_request(const std::string& env_id, std::size_t lanes,
                                              std::string session_id = "session") {
    wire::model_pb::PredictRequest request;
    // The request id is derived from the env id: "served" gives "served:predict:1". Tests that
    // check the echoed context rely on this form.
    request.context = wire::model_pb::AdapterContext{std::move(session_id), env_id, env_id + ":predict:1"};
    std::vector<spaces::ValueTree> values;
    for (std::size_t i = 0; i < lanes; ++i) {
      request.episode_info.push_back({"ep-" + std::to_string(i), std::nullopt});
      values.push_back(action(0.1 * static_cast<double>(i)));
    }
    // Lane values grow by 0.1, so they reach the upper bound of 1 at lane 10 and would leave the
    // box from lane 11 on.
    request.observation = wire::encode_space_value(values, unit_box()).value();
    return request;
  }

  // Awaits preparation alone, without the engine, for tests that look at the prepared parts or at
  // a refusal.
  std::expected<PreparedPredict, wire::ServiceError> prepare(wire::model_pb::PredictRequest request) {
    return run([&]() -> asio::awaitable<std::expected<PreparedPredict, wire::ServiceError>> {
      auto preparing = prepare_predict(std::move(request), table_);
      co_return co_await std::move(preparing);
    }());
  }

  // prepare_predict, the engine's predict, build_predict_response.
  std::expected<PredictResponse, wire::ServiceError> serve(wire::model_pb::PredictRequest request) {
    auto prepared = prepare(std::move(request));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto output = run([&]() -> asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> {
      // Only the request is moved out here. The lanes, action space and reply template stay in
      // `prepared` and are needed once the engine has answered.
      auto predicting = engine().predict(std::move(prepared->request));
      co_return co_await std::move(predicting);
    }());
    if (!output) return std::unexpected(std::move(output.error()));
    return build_predict_response(std::move(*output), prepared->lanes, prepared->action_space,
                                  std::move(prepared->reply));
  }

  // The whole grouped request, and the number of requests the engine got.
  std::pair<std::vector<GroupedPredictResult>, std::size_t> serve_grouped(wire::model_pb::GroupedPredictRequest request) {
    // A group that fails preparation is no failure of this step: its error stays in `prepared` and
    // takes its place among the results later.
    PreparedGroups groups = run([&]() -> asio::awaitable<PreparedGroups> {
      auto preparing = prepare_grouped_predict(std::move(request), table_);
      co_return co_await std::move(preparing);
    }());
    // Read before the vector is moved into the engine call, since its size afterwards would tell
    // nothing about what was sent.
    const std::size_t sent = groups.engine_requests.size();
    auto results = run([&]() -> asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> {
      auto predicting = engine().predict_grouped(std::move(groups.engine_requests));
      co_return co_await std::move(predicting);
    }());
    return {assemble_grouped_predict_response(std::move(groups.prepared), std::move(results)), sent};
  }
};

// Each refusal isolates one cause: no table entry, an entry without an action space, and a request
// that is itself invalid though its route exists.
TEST_F(PredictRequestsTest, PreparationRefusesWhatCannotBeServed) {
  resolve("served");
  auto bare = std::make_shared<wire::EnvContract>();
  bare->observation_space = unit_box();
  // Inserted straight into the table, without the engine, because preparation looks routes up only
  // there.
  run(table_.insert("no-actions", ModelRouteEntry{std::nullopt, bare}));
  struct Case {
    const char* name;
    wire::model_pb::PredictRequest request;
    std::string text;
    bool model;
  };
  std::vector<Case> cases;
  cases.push_back({"never resolved", wire_request("other", 1), "model error: model env adapter was not resolved", true});
  cases.push_back(
      {"no action space", wire_request("no-actions", 1), "model error: model route contract missing action space", true});
  auto invalid = wire_request("served", 1);
  // The route "served" is resolved and the rest of the request is valid, so the empty id is the
  // only thing left to refuse.
  invalid.context->request_id.clear();
  cases.push_back({"invalid request", std::move(invalid), "internal error: model request_id is empty", false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare(std::move(c.request));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), c.text);
    // The cast gives null for an Internal error, so it tells the two kinds apart as well as giving
    // access to the recoverable flag.
    const auto* model = prepared.error().as<wire::ServiceModelError>();
    EXPECT_EQ(model != nullptr, c.model);
    if (model) {
      EXPECT_FALSE(model->is_recoverable);
    }
  }
}

TEST_F(PredictRequestsTest, PreparationSharesTheRouteSpecCopiesTheActionSpaceAndTracesAPinnedEdition) {
  // Capturing starts before the resolves, so the later count of one event also shows that
  // resolving logs nothing to this target.
  base::log::LogCapture capture;
  const auto spec = resolve("pinned", 1, "2026.06-0.1.0-rc.8");
  resolve("plain");
  auto prepared = prepare(wire_request("pinned", 2, ""));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->request.route_spec.get(), spec.get()) << "shared, not copied";
  EXPECT_EQ(prepared->action_space, unit_box());
  // Equal in value but at another address: the copy belongs to the prepared request and does not
  // depend on the table entry.
  EXPECT_NE(&prepared->action_space, &*spec->action_space);
  EXPECT_EQ(prepared->lanes, 2u);
  EXPECT_EQ(prepared->reply.session_id, "");
  EXPECT_EQ(prepared->reply.env_id, "pinned");
  EXPECT_EQ(prepared->reply.request_id, "pinned:predict:1");
  const auto events = capture.with_target(kServerLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "predict on adapter pinned to session floor");
  EXPECT_EQ(events[0].level, base::log::Level::Trace);
  EXPECT_EQ(events[0].field("selected_workflow_edition"), std::optional<std::string>("2026.06-0.1.0-rc.8"));

  // Drops the pinned route's event, which would otherwise be counted against the plain one.
  capture.clear();
  ASSERT_TRUE(prepare(wire_request("plain", 1)).has_value());
  EXPECT_TRUE(capture.with_target(kServerLogTarget).empty()) << "no edition, no event";
}

TEST_F(PredictRequestsTest, AReplyHoldsTheImmediateActionsThenEachReplayFrame) {
  // Has to come before resolve, which builds the engine with whatever worker is set.
  use({.has_chunk = true});
  resolve("chunked", 3);
  // One lane answers with three steps. Step 0 is the immediate action and steps 1 and 2 become
  // replay frames, so the reply has entries of 0, 0.1 and 0.2.
  worker_->script_predict_chunk(std::optional<LaneOutput>(chunk_value(3)));
  auto response = serve(wire_request("chunked", 1, ""));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_TRUE(response->context.has_value());
  EXPECT_EQ(*response->context, (wire::model_pb::AdapterContext{"", "chunked", "chunked:predict:1"}))
      << "an empty session id is echoed empty";
  ASSERT_EQ(response->actions.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    auto lanes = decoded(response->actions[k], 1);
    ASSERT_EQ(lanes.size(), 1u);
    expect_same(lanes[0], action(0.1 * static_cast<double>(k)), "entry " + std::to_string(k));
  }

  resolve("plain");
  // Same engine, but a horizon of 1. Lane 1 observed 0.1 and the worker echoes it, so the single
  // entry must carry 0.1 in second place, which also shows that lanes keep their order.
  response = serve(wire_request("plain", 2));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(response->actions.size(), 1u) << "no chunks, one entry";
  auto lanes = decoded(response->actions[0], 2);
  ASSERT_EQ(lanes.size(), 2u);
  expect_same(lanes[1], action(0.1), "lane 1 echoes its observation");
}

TEST_F(PredictRequestsTest, AReplyFailsOnTheFirstEntryThatDoesNotFitTheLanesOrTheActionSpace) {
  struct Case {
    const char* name;
    PredictOutput output;
    // Only the start of the text is compared, because the mismatch message ends with a detail from
    // the space check.
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"too many actions", PredictOutput{{action(0), action(0), action(0)}, {}},
                   "model error: predict returned 3 actions for 2 lanes"});
  // The count is right here, so the check gets as far as the values. Lanes are numbered from 0,
  // hence "lane 1" for the second.
  cases.push_back({"a lane outside the space", PredictOutput{{action(0), spaces::ValueTree::discrete(1)}, {}},
                   "model error: model action for lane 1 does not match the action space: "});
  // Entry 0 and the first frame hold two actions each and pass, while the second frame holds one.
  // The good entries before it do not rescue the reply.
  cases.push_back({"a short replay frame after a good one",
                   PredictOutput{{action(0), action(0)}, {{action(0.1), action(0.1)}, {action(0.2)}}},
                   "model error: chunk replay frame produced 1 actions for 2 lanes"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = build_predict_response(std::move(c.output), 2, unit_box(), ReplyTemplate{"s", "e", "r"});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message().substr(0, c.prefix.size()), c.prefix);
    EXPECT_FALSE(response.error().as<wire::ServiceModelError>()->is_recoverable);
  }
}

TEST_F(PredictRequestsTest, AGroupedRequestAnswersEveryGroupInOrderAndSendsOnlyThePreparedOnes) {
  resolve("a");
  resolve("b");
  wire::model_pb::GroupedPredictRequest request;
  request.groups.push_back(wire_request("a", 1));
  // The failing group sits in the middle, so a result paired with the wrong group would show up as
  // a wrong env id in the third place.
  auto invalid = wire_request("a", 1);
  invalid.episode_info.clear();
  request.groups.push_back(std::move(invalid));
  request.groups.push_back(wire_request("b", 2));
  auto [results, sent] = serve_grouped(std::move(request));
  EXPECT_EQ(sent, 2u);
  // The worker is called once per lane: one for "a" and two for "b", with none for the refused
  // group.
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 3u);
  ASSERT_EQ(results.size(), 3u);
  const auto* first = std::get_if<PredictResponse>(&results[0].outcome);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->context->env_id, "a");
  const auto* error = std::get_if<ModelError>(&results[1].outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, (ModelError{10, "internal error: model predict must include at least one episode_id", false, ""}));
  const auto* third = std::get_if<PredictResponse>(&results[2].outcome);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->context->env_id, "b");
  EXPECT_EQ(decoded(third->actions[0], 2).size(), 2u);

  // A request without groups still goes through all the steps, including an engine call with no
  // requests, and yields an empty answer.
  auto [none, none_sent] = serve_grouped({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_sent, 0u);
}

TEST_F(PredictRequestsTest, GroupedAssemblyPairsPreparedGroupsWithTheEngineResultsInOrder) {
  // The request is left default, much as in real use, where it has already moved to the engine by
  // the time the reply is assembled.
  auto prepared_entry = [] {
    PreparedPredict prepared;
    prepared.action_space = unit_box();
    prepared.lanes = 1;
    prepared.reply = ReplyTemplate{"s", "env", "req"};
    return std::expected<PreparedPredict, wire::ServiceError>(std::move(prepared));
  };
  std::vector<std::expected<PreparedPredict, wire::ServiceError>> prepared;
  prepared.push_back(prepared_entry());
  prepared.push_back(std::unexpected(wire::ServiceError::internal("model env_id is empty")));
  prepared.push_back(prepared_entry());
  prepared.push_back(prepared_entry());
  // Two results serve three prepared groups. The success goes to entry 0, the failure skips the
  // refused entry 1 and goes to entry 2, and entry 3 finds none left.
  std::vector<std::expected<PredictOutput, wire::ServiceError>> results;
  results.push_back(PredictOutput{{action(0.5)}, {}});
  results.push_back(std::unexpected(wire::ServiceError::model({"try again", true})));

  auto out = assemble_grouped_predict_response(std::move(prepared), std::move(results));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NE(std::get_if<PredictResponse>(&out[0].outcome), nullptr);
  EXPECT_EQ(std::get<ModelError>(out[1].outcome), (ModelError{10, "internal error: model env_id is empty", false, ""}))
      << "a failed group takes no engine result";
  EXPECT_EQ(std::get<ModelError>(out[2].outcome), (ModelError{10, "model error: try again", true, ""}))
      << "a Model failure keeps its flag";
  EXPECT_EQ(std::get<ModelError>(out[3].outcome),
            (ModelError{10, "model error: predict_grouped returned fewer results than prepared groups", false, ""}));
}

}  // namespace predict_requests
}  // namespace tavrel::model
