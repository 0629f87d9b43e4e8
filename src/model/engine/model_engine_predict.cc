// The predict operations of the engine. Until the predict path lands, every
// predict fails with an Internal error instead of answering anything.
#include "model/engine/model_engine.h"

namespace tavrel::model {
namespace {

wire::ServiceError predict_unavailable() {
  return wire::ServiceError::internal("model engine predict is not available in this build");
}

}  // namespace

asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> ModelEngine::predict(ValidatedPredictRequest) {
  co_return std::unexpected(predict_unavailable());
}

asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> ModelEngine::predict_grouped(
    std::vector<ValidatedPredictRequest> requests) {
  std::vector<std::expected<PredictOutput, wire::ServiceError>> results;
  results.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) results.emplace_back(std::unexpected(predict_unavailable()));
  co_return results;
}

}  // namespace tavrel::model
