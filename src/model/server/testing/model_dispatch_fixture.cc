/*
 * Builds Join requests for one fixed kind of route and runs them through dispatch_model_request
 * against a context the fixture owns. The dispatch reaches the engine through a guard around a
 * recording handler, and adapter resolution through a scripted wrapper around the engine's own
 * routes. Requests run to completion on the fixture's runtime, either on the calling thread or on
 * one of their own. Swapping the engine replaces the whole context, so routes resolved before are
 * gone.
 */
#include "model/server/testing/model_dispatch_fixture.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "model/server/internal/model_request_dispatch.h"
#include "model/testing/engine_test_routes.h"
#include "spaces/value_test_support.h"
#include "wire/contract_conversion.h"
#include "wire/leaf_codec.h"

namespace tavrel::model::testing {

namespace pb = wire::model_pb;

namespace {

// The env spec and the observations in predict_of both use this space. If they differed, a predict
// would no longer fit the route it was resolved for.
spaces::SpaceSpec dispatch_unit_box() {
  return spaces::testing::box_record({3}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

// Session and request id are the same for all requests built with this. Predict builds its own
// context, since its request id carries the env id.
pb::AdapterContext context_of(std::string env_id) {
  return pb::AdapterContext{"session-1", std::move(env_id), "ctx-req"};
}

pb::JoinRequest join_of(pb::JoinRequest::Kind kind, std::string request_id) {
  pb::JoinRequest request;
  request.kind = std::move(kind);
  request.request_id = std::move(request_id);
  return request;
}

}  // namespace

// Observation and action space are equal, so a worker that echoes its observation answers with a
// valid action.
wire::core_pb::EnvSpec unit_box_env_spec() {
  wire::EnvContract contract;
  contract.id = "UnitBox-v0";
  contract.observation_space = dispatch_unit_box();
  contract.action_space = dispatch_unit_box();
  return wire::env_spec_to_wire(contract);
}

pb::JoinRequest resolve_request(std::string env_id, std::string edition, std::optional<wire::core_pb::EnvSpec> spec,
                                std::uint32_t execution_horizon) {
  pb::ResolveAdapterRequest resolve;
  // Passes a copy, because env_id is read again below for the request id: "a" gives
  // "a:resolve_adapter".
  resolve.context = context_of(env_id);
  resolve.env_spec = std::move(spec);
  resolve.selected_workflow_edition = std::move(edition);
  resolve.execution_horizon = execution_horizon;
  return join_of(std::move(resolve), env_id + ":resolve_adapter");
}

pb::JoinRequest release_request(std::optional<std::string> env_id) {
  pb::ReleaseAdapterRequest release;
  if (env_id) release.context = context_of(*env_id);
  release.reason = "done";
  // Without an env id the request id is just ":release_adapter", so the request can still be told
  // apart by kind.
  return join_of(std::move(release), env_id.value_or("") + ":release_adapter");
}

pb::JoinRequest reset_request(std::optional<std::string> env_id, std::vector<std::string> episode_ids) {
  pb::ResetAdapterRequest reset;
  if (env_id) reset.context = context_of(*env_id);
  reset.episode_ids = std::move(episode_ids);
  return join_of(std::move(reset), env_id.value_or("") + ":reset_adapter");
}

pb::JoinRequest close_request() { return join_of(pb::CloseParticipantRequest{"bye"}, "close"); }

// Each id is moved into its episode entry and adds one lane, so ids and lanes correspond by
// position.
pb::PredictRequest predict_of(std::string env_id, std::vector<std::string> episode_ids) {
  pb::PredictRequest predict;
  predict.context = pb::AdapterContext{"session-1", env_id, env_id + ":predict"};
  std::vector<spaces::ValueTree> lanes;
  for (auto& id : episode_ids) {
    predict.episode_info.push_back(pb::EpisodeInfo{std::move(id), std::nullopt});
    lanes.push_back(spaces::ValueTree::tensor(spaces::testing::f32_tensor({0.25, -0.5, 0.75})));
  }
  auto encoded = wire::encode_space_value(lanes, dispatch_unit_box());
  // A failed encoding is recorded but does not stop the test; the request then goes out with its
  // observation unset.
  EXPECT_TRUE(encoded.has_value());
  if (encoded) predict.observation = std::move(*encoded);
  return predict;
}

pb::JoinRequest predict_request(std::string env_id, std::vector<std::string> episode_ids) {
  // Taken before env_id is moved away. It equals the request id in the predict's own context, so
  // both levels carry the same "a:predict".
  std::string request_id = env_id + ":predict";
  return join_of(predict_of(std::move(env_id), std::move(episode_ids)), std::move(request_id));
}

// Members are initialised in the order they are declared, and each one here uses those before it:
// the engine needs the worker and hook, the handler and routes need the engine, and the context
// needs both. Reordering the declarations would break this.
ModelDispatchFixture::ModelDispatchFixture()
    : engine_(engine_new(*rt_, worker_, hook_)),
      handler_(std::make_shared<RecordingModelHandler>(engine_)),
      routes_(std::make_shared<ScriptedAdapterRoutes>(engine_->adapter_routes())),
      context_{stream_dispatch_context(DispatchContext{std::make_shared<GuardedEngine>(handler_),
                                                       std::make_shared<ModelRouteTable>(), routes_, nullptr},
                                       rt_->executor())} {}

// The handler is replaced with the engine, so episode ends recorded earlier are no longer
// reachable through handler_. The new context also starts with an empty route table. Call this
// before resolving or dispatching anything the test depends on.
void ModelDispatchFixture::use_engine_without_routes() {
  engine_ = engine_new(*rt_, worker_);
  handler_ = std::make_shared<RecordingModelHandler>(engine_);
  routes_.reset();
  context_ = stream_dispatch_context(
      DispatchContext{std::make_shared<GuardedEngine>(handler_), std::make_shared<ModelRouteTable>(), nullptr, nullptr},
      rt_->executor());
}

void ModelDispatchFixture::resolve_served(const std::string& env_id) {
  // Scripted first, because the dispatch below asks the hook for the route.
  hook_->script(std::optional<ServedRoute>(echo_route()));
  auto reply = dispatch(resolve_request(env_id));
  // ASSERT returns from this helper only. The test is marked failed, but its body carries on after
  // the call.
  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(reply.kind)) << wire::proto::debug_text(reply);
}

pb::JoinResponse ModelDispatchFixture::dispatch(pb::JoinRequest request, std::uint32_t in_flight) {
  return dispatch(std::move(request), std::chrono::steady_clock::now(), in_flight);
}

// Blocks until the response is there. The explicit arrival lets a test place the request in the
// past, as if it had been waiting.
pb::JoinResponse ModelDispatchFixture::dispatch(pb::JoinRequest request, std::chrono::steady_clock::time_point arrival,
                                                std::uint32_t in_flight) {
  return run(dispatch_model_request(std::move(request), arrival, in_flight, context_));
}

std::future<pb::JoinResponse> ModelDispatchFixture::dispatch_async(pb::JoinRequest request) {
  // Taken on the calling thread, so the time needed to start the new one counts as part of the
  // wait.
  const auto arrival = std::chrono::steady_clock::now();
  // The thread uses the fixture through `this`. A future from std::async waits in its destructor,
  // so the caller has to keep it while it acts; dropping it at once would make the call block.
  return std::async(std::launch::async, [this, request = std::move(request), arrival]() mutable {
    return dispatch(std::move(request), arrival, 1);
  });
}

std::optional<ModelRouteEntry> ModelDispatchFixture::table_entry(const std::string& env_id) {
  return run(context_.route_table->find(env_id));
}

std::vector<std::string> ModelDispatchFixture::table_ids() {
  auto ids = run(context_.route_table->env_ids());
  // Sorted so that tests can compare against a fixed list, whatever order the table gives.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tavrel::model::testing
