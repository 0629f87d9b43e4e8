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

#include <chrono>
#include <cstdint>
#include <expected>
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
  // Where the engine runs its predicts on the calling thread (a local run
  // driven by its caller), the same predict without a coroutine around it.
  bool predicts_inline() const override;
  std::expected<PredictReply, RuntimeError> predict_inline(wire::model_pb::PredictRequest request) override;
  // The engine's on_episode_end for the context's env id (the empty text
  // without a context) and the request's episode ids.
  EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest request) override;

 private:
  // A validated request on its way to the engine, with what its reply
  // reports besides the engine's output.
  struct Prepared {
    model::ValidatedPredictRequest request;
    wire::model_pb::AdapterContext context;
    std::chrono::steady_clock::time_point started;
    std::uint64_t decode_ns = 0;
  };
  std::expected<Prepared, RuntimeError> prepare(wire::model_pb::PredictRequest request) const;
  // The reply to `prepared` from the engine's output. Static: a predict
  // whose caller gave up ends after the endpoint may be gone.
  static std::expected<PredictReply, RuntimeError> finish(
      Prepared& prepared, std::expected<model::PredictOutput, wire::ServiceError> output, std::uint64_t user_ns,
      model::ModelHandler& engine, const wire::EnvContract& contract, std::uint64_t num_envs);

  std::shared_ptr<model::ModelHandler> engine_;
  std::shared_ptr<const wire::EnvContract> contract_;
  std::uint64_t num_envs_;
};

}  // namespace tavrel::runtime
