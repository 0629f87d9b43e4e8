// The engine's AdapterRoutes: a handle over the engine's own maps, hook and
// worker, so that routes resolved through it are the engine's routes. Any
// number of handles may exist and be used at once; each keeps what it holds
// alive on its own, and a resolve keeps its handle alive until it ends.
// Always owned by a std::shared_ptr.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "model/engine/internal/route_table.h"
#include "model/engine/model_handler.h"
#include "model/engine/model_worker.h"
#include "model/engine/served_route.h"

namespace tavrel::model::internal {

class EngineAdapterRoutes final : public AdapterRoutes, public std::enable_shared_from_this<EngineAdapterRoutes> {
 public:
  EngineAdapterRoutes(base::Runtime& runtime, std::shared_ptr<ConfigureHook> configure_hook,
                      std::shared_ptr<RouteTable> routes, std::shared_ptr<ModelWorker> worker,
                      std::shared_ptr<SpecLessHorizons> spec_less_horizons);

  asio::awaitable<std::expected<void, wire::ServiceError>> resolve_adapter(const std::string& env_id,
                                                                           const wire::EnvContract& contract,
                                                                           std::uint32_t execution_horizon) override;
  asio::awaitable<std::expected<void, wire::ServiceError>> release_adapter(std::string env_id) override;
  void hold_routes_within(std::shared_ptr<RouteByteBudget> budget) override;

 private:
  // The served-route outcome of resolve_adapter, from the advisories on;
  // its arguments live in resolve_adapter's frame.
  asio::awaitable<std::expected<void, wire::ServiceError>> store_served_route(const std::string& env_id,
                                                                              std::uint32_t num_envs,
                                                                              std::uint32_t execution_horizon,
                                                                              ServedRoute& route);

  base::Runtime& runtime_;
  const std::shared_ptr<ConfigureHook> configure_hook_;
  const std::shared_ptr<RouteTable> routes_;
  const std::shared_ptr<ModelWorker> worker_;
  const std::shared_ptr<SpecLessHorizons> spec_less_horizons_;
  // Set once, before the handle resolves anything; null counts nothing.
  std::shared_ptr<RouteByteBudget> budget_;
};

}  // namespace tavrel::model::internal
