// ModelEngine: the in-process object that serves one model to many
// environment routes at once. The front door of the engine side: the model
// service and the local run build one with engine_new and drive it through
// ModelHandler, and create its routes through the AdapterRoutes it hands out
// when the model has a configure hook.
//
// It owns the model worker, one route per environment id resolved with a
// served route (its plan and per-episode adapter state), the horizons of
// environments resolved without one, and the adapter-time counter.
//
// Concurrency: shared by every caller at once. Locks: the routes map, the
// spec-less horizons map and one mutex per route entry; the only nesting is
// the routes map then an entry (close), the two maps are never held
// together, and no lock is held across a co_await. Model calls run on the
// runtime's blocking pool with their own reference to the worker and to
// whatever else they touch. The runtime must outlive the engine and every
// handle it gave out.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/runtime.h"
#include "model/engine/model_handler.h"
#include "model/engine/model_worker.h"
#include "model/engine/predict_request.h"
#include "model/engine/route_entry.h"
#include "model/engine/served_route.h"

namespace tavrel::model {

namespace internal {
class RouteTable;
class SpecLessHorizons;
}  // namespace internal

class ModelEngine final : public ModelHandler {
 public:
  ModelEngine(base::Runtime& runtime, std::shared_ptr<ModelWorker> worker,
              std::shared_ptr<ConfigureHook> configure_hook);

  // ---- ModelHandler -----------------------------------------------------------
  asio::awaitable<std::expected<void, wire::ServiceError>> predict_discarding_actions(
      ValidatedPredictRequest request) override;
  asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> predict(ValidatedPredictRequest request) override;
  // On a thread that runs blocking work inline: predict's task is run there.
  bool predicts_inline() const override;
  std::expected<PredictOutput, wire::ServiceError> predict_inline(ValidatedPredictRequest request) override;
  asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> predict_grouped(
      std::vector<ValidatedPredictRequest> requests) override;
  // Always a pair; (0, 0) without routes. Never waits for a route entry.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const override;
  std::uint64_t take_counter() override;
  // Nothing without a configure hook; otherwise a new handle over this
  // engine's maps on every call.
  std::shared_ptr<AdapterRoutes> adapter_routes() override;
  // Evicts the listed episodes' adapter state (all of it for an empty list)
  // when the id has a route, then, for a non-empty list, calls the worker's
  // on_episode_end once per id whether or not there is a route; the first
  // failure ends the calls and is returned.
  asio::awaitable<std::expected<void, wire::ServiceError>> on_episode_end(
      std::string env_id, std::vector<std::string> episode_ids) override;
  // Empties every route's adapter state (routes and spec-less horizons stay)
  // and calls the worker's on_close once.
  asio::awaitable<std::expected<void, wire::ServiceError>> close() override;

  // ---- Lookups of the predict path ------------------------------------------------
  // The route entry of `env_id`, or null. The map lock is released before
  // the entry is returned.
  std::shared_ptr<RouteEntry> lookup_route(const std::string& env_id) const;
  // The stored spec-less horizon of `env_id`, or 1.
  std::uint32_t spec_less_horizon(const std::string& env_id) const;

  const std::shared_ptr<ModelWorker>& worker() const { return worker_; }

 private:
  base::Runtime& runtime_;
  const std::shared_ptr<ModelWorker> worker_;
  const std::shared_ptr<internal::RouteTable> routes_;
  const std::shared_ptr<internal::SpecLessHorizons> spec_less_horizons_;
  // Adapter nanoseconds of predicts since the last take_counter.
  const std::shared_ptr<std::atomic<std::uint64_t>> adapter_ns_;
  const std::shared_ptr<ConfigureHook> configure_hook_;  // may be null
};

// A fresh engine with no routes, no spec-less horizons and a zero counter.
// `configure_hook` may be null (the model has no configure callable).
std::shared_ptr<ModelEngine> engine_new(base::Runtime& runtime, std::shared_ptr<ModelWorker> worker,
                                        std::shared_ptr<ConfigureHook> configure_hook = nullptr);

}  // namespace tavrel::model
