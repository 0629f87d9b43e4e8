// The predict kinds of the model Join stream. Until the engine's predict
// preparation lands, both answer that predicts are not served.
#include "model/server/internal/model_predict_dispatch.h"

#include <utility>

namespace tavrel::model {

namespace {

wire::model_pb::ModelError predict_dispatch_unavailable() {
  return model_error_from(wire::ServiceError::internal("model predict dispatch is not available in this build"));
}

}  // namespace

asio::awaitable<wire::model_pb::JoinResponse::Kind> dispatch_predict(wire::model_pb::PredictRequest,
                                                                     std::chrono::steady_clock::time_point,
                                                                     const DispatchContext&, DispatchTimings&) {
  co_return predict_dispatch_unavailable();
}

asio::awaitable<wire::model_pb::JoinResponse::Kind> dispatch_grouped_predict(wire::model_pb::GroupedPredictRequest request,
                                                                             std::chrono::steady_clock::time_point,
                                                                             const DispatchContext&,
                                                                             DispatchTimings&) {
  wire::model_pb::GroupedPredictResponse response;
  for (std::size_t i = 0; i < request.groups.size(); ++i) {
    response.results.push_back({wire::model_pb::GroupedPredictResult::Outcome(predict_dispatch_unavailable())});
  }
  co_return response;
}

}  // namespace tavrel::model
