// LocalModelEndpoint: the model side of a local run, a ModelEndpoint that
// calls the in-process model engine with no network in between and adds
// the checks and timing fields a model server would.
//
// Predict validates the request as the server does, hands the engine the
// route's contract with it, checks that every action frame has one
// conforming action per lane, encodes the frames and reports decode, user
// (the engine), encode and total times, the engine's adapter time since the
// previous predict and its held totals. Every failure is ModelRequestFailed
// from component "local-model", never recoverable. reset_adapter is the
// engine's end of episodes; release_adapter keeps the interface default, so
// the engine's routes last until the run closes the engine.
//
// Ownership and threads: the endpoint shares the engine, so a predict whose
// caller gave up waits out the engine's blocking work without dangling. The
// endpoint keeps no state between calls and may be moved to another task.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "model/engine/model_handler.h"
#include "runtime/route_endpoints.h"
#include "wire/contract_conversion.h"

namespace tavrel::runtime {

inline constexpr std::string_view kLocalModelComponent = "local-model";

class LocalModelEndpoint final : public ModelEndpoint {
 public:
  // `num_envs` is the lane count every action frame must have.
  LocalModelEndpoint(std::shared_ptr<model::ModelHandler> engine, std::shared_ptr<const wire::EnvContract> contract,
                     std::uint64_t num_envs);

  EndpointCall<PredictReply> predict(wire::model_pb::PredictRequest request) override;
  // The engine's on_episode_end for the context's env id (the empty text
  // without a context) and the request's episode ids.
  EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest request) override;

 private:
  std::shared_ptr<model::ModelHandler> engine_;
  std::shared_ptr<const wire::EnvContract> contract_;
  std::uint64_t num_envs_;
};

}  // namespace tavrel::runtime
