// The predict operations of the engine, asynchronous side: the routes are
// looked up here and everything else (adapters, model calls, encoding)
// runs in one blocking task per predict, or per fused grouped predict.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/caller_loop.h"
#include "model/engine/internal/model_task.h"
#include "model/engine/internal/predict_path.h"
#include "model/engine/model_engine.h"

namespace tavrel::model {

namespace {

// The route of a predict and, only for an id without one, its spec-less
// horizon.
struct PredictRoute {
  std::shared_ptr<RouteEntry> entry;
  std::uint32_t horizon = 1;
};

PredictRoute predict_route(const ModelEngine& engine, const ValidatedPredictRequest& request) {
  std::shared_ptr<RouteEntry> entry = engine.lookup_route(request.env_id);
  const std::uint32_t horizon = entry ? 1 : engine.spec_less_horizon(request.env_id);
  return PredictRoute{std::move(entry), horizon};
}

// The blocking work of one predict.
std::expected<PredictOutput, wire::ServiceError> predict_blocking_on(ModelWorker& worker, const PredictRoute& route,
                                                                     ValidatedPredictRequest&& request,
                                                                     std::atomic<std::uint64_t>& adapter_ns) {
  if (!route.entry) return worker.predict_spec_less_chunked(std::move(request), route.horizon);
  return internal::predict_blocking(*route.entry, worker, std::move(request), adapter_ns);
}

// One predict's blocking task: it owns what it touches, so a caller that
// stops waiting leaves it to finish on its thread, its route changes kept
// and its result dropped.
auto predict_task(const ModelEngine& engine, const std::shared_ptr<std::atomic<std::uint64_t>>& adapter_ns,
                  ValidatedPredictRequest request) {
  PredictRoute route = predict_route(engine, request);
  return [worker = engine.worker(), adapter_ns, route = std::move(route),
          request = std::move(request)]() mutable -> std::expected<PredictOutput, wire::ServiceError> {
    return predict_blocking_on(*worker, route, std::move(request), *adapter_ns);
  };
}

}  // namespace

asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> ModelEngine::predict(ValidatedPredictRequest request) {
  auto job = predict_task(*this, adapter_ns_, std::move(request));
  auto pending = internal::run_model_task<PredictOutput>(runtime_, "predict", std::move(job));
  co_return co_await std::move(pending);
}

bool ModelEngine::predicts_inline() const { return base::CallerLoop::runs_blocking_inline(); }

std::expected<PredictOutput, wire::ServiceError> ModelEngine::predict_inline(ValidatedPredictRequest request) {
  // Run here and now, so the work borrows what a task would have to own.
  const PredictRoute route = predict_route(*this, request);
  auto job = [&]() -> std::expected<PredictOutput, wire::ServiceError> {
    return predict_blocking_on(*worker_, route, std::move(request), *adapter_ns_);
  };
  return internal::run_model_task_inline<PredictOutput>(runtime_, "predict", job);
}

asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> ModelEngine::predict_grouped(
    std::vector<ValidatedPredictRequest> requests) {
  using Results = std::vector<std::expected<PredictOutput, wire::ServiceError>>;
  const bool fused = worker_->can_fuse() && (worker_->has_chunk_batch() || worker_->has_batch()) && requests.size() >= 2;
  if (!fused) {
    Results results;
    results.reserve(requests.size());
    for (ValidatedPredictRequest& request : requests) {
      auto pending = predict(std::move(request));
      auto result = co_await std::move(pending);
      results.push_back(std::move(result));
    }
    co_return results;
  }
  std::vector<internal::RouteSlot> slots;
  slots.reserve(requests.size());
  for (const ValidatedPredictRequest& request : requests) {
    internal::RouteSlot slot;
    slot.entry = lookup_route(request.env_id);
    if (!slot.entry) slot.spec_less_horizon = spec_less_horizon(request.env_id);
    slots.push_back(std::move(slot));
  }
  const std::size_t count = requests.size();
  auto job = [worker = worker_, adapter_ns = adapter_ns_, slots = std::move(slots),
              requests = std::move(requests)]() mutable -> std::expected<Results, wire::ServiceError> {
    return internal::predict_grouped_blocking(std::move(slots), std::move(requests), *worker, *adapter_ns);
  };
  auto pending = internal::run_model_task<Results>(runtime_, "grouped predict", std::move(job));
  auto served = co_await std::move(pending);
  if (served) co_return std::move(*served);
  // The task failed as a whole: every request gets the same text.
  Results results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) results.push_back(std::unexpected(served.error()));
  co_return results;
}

}  // namespace tavrel::model
