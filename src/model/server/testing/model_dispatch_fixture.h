// ModelDispatchFixture: a model server's dispatch context over a real
// engine (the scripted native worker and configure hook), recorded by a
// RecordingModelHandler, whose adapter routes pass through a
// ScriptedAdapterRoutes, with builders of the Join
// requests the dispatch tests send.
//
// Every route the builders resolve observes and acts in a float32 Box of
// three elements in [-1, 1].
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test_runtime_fixture.h"
#include "model/engine/model_engine.h"
#include "model/server/internal/model_service_state.h"
#include "model/server/testing/recording_model_handler.h"
#include "model/server/testing/scripted_adapter_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "wire/model_pb.h"

namespace tavrel::model::testing {

// The EnvSpec of the unit Box route, as a runtime sends it.
wire::core_pb::EnvSpec unit_box_env_spec();

wire::model_pb::JoinRequest resolve_request(std::string env_id, std::string edition = "",
                                            std::optional<wire::core_pb::EnvSpec> spec = unit_box_env_spec(),
                                            std::uint32_t execution_horizon = 1);
// Without an env id: no context at all.
wire::model_pb::JoinRequest release_request(std::optional<std::string> env_id);
wire::model_pb::JoinRequest reset_request(std::optional<std::string> env_id, std::vector<std::string> episode_ids);
wire::model_pb::JoinRequest close_request();
// One lane per episode id, every lane observing [0.25, -0.5, 0.75].
wire::model_pb::PredictRequest predict_of(std::string env_id, std::vector<std::string> episode_ids);
wire::model_pb::JoinRequest predict_request(std::string env_id, std::vector<std::string> episode_ids);

class ModelDispatchFixture : public base::RuntimeFixture {
 protected:
  ModelDispatchFixture();

  // Replaces the engine with one that has no configure hook, so the
  // context has no adapter routes.
  void use_engine_without_routes();

  // Resolves `env_id` through the dispatch with a served route on which the
  // worker's default predict acts with its observation; fails the test
  // unless it is answered.
  void resolve_served(const std::string& env_id);

  wire::model_pb::JoinResponse dispatch(wire::model_pb::JoinRequest request, std::uint32_t in_flight = 1);
  wire::model_pb::JoinResponse dispatch(wire::model_pb::JoinRequest request,
                                        std::chrono::steady_clock::time_point arrival, std::uint32_t in_flight);
  // The same on a thread of its own, so the test can act while it waits.
  std::future<wire::model_pb::JoinResponse> dispatch_async(wire::model_pb::JoinRequest request);

  // The route table as it stands (read under its lock).
  std::optional<ModelRouteEntry> table_entry(const std::string& env_id);
  // Sorted.
  std::vector<std::string> table_ids();

  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_;
  // What the dispatch holds behind the engine lock: the engine, recorded.
  std::shared_ptr<RecordingModelHandler> handler_;
  std::shared_ptr<ScriptedAdapterRoutes> routes_;
  DispatchContext context_;
};

}  // namespace tavrel::model::testing
