// ModelHandler and AdapterRoutes: the two interfaces through which the model
// service and the local run drive a model engine.
//
// ModelHandler carries the per-request operations (predicts, the counters
// every reply reports, the end of episodes, close); AdapterRoutes creates and
// removes the engine's routes and exists only for a model with a configure
// hook. Both are called from many coroutines at once; every asynchronous
// operation is a coroutine to be awaited on an executor of the runtime the
// engine was built with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "model/engine/predict_request.h"
#include "model/engine/route_byte_budget.h"
#include "wire/contract_conversion.h"
#include "wire/service_error.h"

namespace tavrel::model {

class AdapterRoutes {
 public:
  virtual ~AdapterRoutes() = default;

  // Registers how `env_id` is served: through the model's configure hook, a
  // served route (stored after the horizon checks and, for more than one
  // lane, the statefulness probe) or a spec-less route (its horizon kept).
  // On failure nothing is stored. `env_id` and `contract` are borrowed until
  // the coroutine completes.
  virtual asio::awaitable<std::expected<void, wire::ServiceError>> resolve_adapter(
      const std::string& env_id, const wire::EnvContract& contract, std::uint32_t execution_horizon) = 0;

  // From now on the served routes resolved through this handle claim their
  // bytes (route_held_bytes.h) from `budget` before they are stored, and a
  // route that does not fit is refused (is_route_bytes_refusal); the claim
  // goes with the stored route. Called before the handle resolves anything;
  // the default counts nothing.
  virtual void hold_routes_within(std::shared_ptr<RouteByteBudget> budget) { (void)budget; }

  // Forgets the route and the spec-less horizon of `env_id`; the engine's own
  // implementation always succeeds, also for an id never resolved.
  virtual asio::awaitable<std::expected<void, wire::ServiceError>> release_adapter(std::string env_id) = 0;
};

class ModelHandler {
 public:
  virtual ~ModelHandler() = default;

  // predict, with its outcome dropped.
  virtual asio::awaitable<std::expected<void, wire::ServiceError>> predict_discarding_actions(
      ValidatedPredictRequest request) = 0;

  // One route's actions for every lane of `request`, with replay frames.
  virtual asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> predict(
      ValidatedPredictRequest request) = 0;

  // Whether predict_inline may be called on this thread: true where the
  // handler's blocking work would run on the calling thread anyway
  // (base::CallerLoop::runs_blocking_inline). The default never runs inline.
  virtual bool predicts_inline() const { return false; }

  // predict, run to its end on this thread without suspending; called only
  // where predicts_inline() is true. The outcome is the one predict would
  // give. The default refuses with an Internal error.
  virtual std::expected<PredictOutput, wire::ServiceError> predict_inline(ValidatedPredictRequest /*request*/) {
    return std::unexpected(wire::ServiceError::internal("predict cannot run inline here"));
  }

  // One result per request, in request order.
  virtual asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> predict_grouped(
      std::vector<ValidatedPredictRequest> requests) = 0;

  // (held episodes, held state bytes) summed over every route, or nothing
  // when the handler keeps no such account.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const = 0;

  // Nanoseconds of adapter work since the previous call; resets to 0.
  virtual std::uint64_t take_counter() = 0;

  // A new handle over the handler's routes, or nothing when routes cannot
  // be resolved (a model without a configure hook).
  virtual std::shared_ptr<AdapterRoutes> adapter_routes() = 0;

  // Drops the adapter state of the listed episodes of `env_id` (all of the
  // route's state for an empty list) and notifies the model once per listed
  // episode.
  virtual asio::awaitable<std::expected<void, wire::ServiceError>> on_episode_end(
      std::string env_id, std::vector<std::string> episode_ids) = 0;

  // Drops every route's adapter state, keeps the routes, and notifies the
  // model once.
  virtual asio::awaitable<std::expected<void, wire::ServiceError>> close() = 0;
};

}  // namespace tavrel::model
