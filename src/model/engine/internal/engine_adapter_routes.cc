#include "model/engine/internal/engine_adapter_routes.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "model/engine/internal/model_task.h"
#include "model/engine/internal/statefulness_probe.h"
#include "model/engine/route_held_bytes.h"
#include "model/model_log_targets.h"

namespace tavrel::model::internal {
namespace {

constexpr std::string_view kChunkCornerMissing =
    "runtime pinned execution_horizon > 1 but the model defines no chunk corner (predict_chunk); chunking is "
    "inactive \u2014 the model re-plans every step";

void warn_chunk_corner_missing(const std::string& env_id, std::uint32_t horizon) {
  TAVREL_WARN(kEngineLogTarget, kChunkCornerMissing, TAVREL_FIELD("env_id", env_id),
              TAVREL_FIELD("execution_horizon", horizon));
}

// The caller gives up on a resolve by cancelling its coroutine (asio
// cancellation). The hook or the probe it waited on may still finish; from
// then on nothing may be stored. Read through this_coro::cancellation_state,
// which, unlike a co_await of another coroutine, does not throw once
// cancelled.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

wire::ServiceError abandoned_error() {
  return wire::ServiceError::internal("resolve_adapter abandoned before the route was stored");
}

wire::ServiceError frame_stacking_error(const std::string& input, std::uint32_t stack, std::uint32_t horizon) {
  return wire::ServiceError::model(wire::ServiceModelError{
      fmt::format("frame-stacking (input '{}' stack={}) cannot be combined with action chunking "
                  "(execution_horizon={}): the engine assembles observations once per chunk, so the frame window "
                  "would hold only decision-point frames. Use stack=1 or execution_horizon=1.",
                  input, stack, horizon),
      false});
}

// A served route that carries its claim on the budget: the bytes count as
// long as the route lives, in the routes map or in a predict still using it.
struct ClaimedServedRoute {
  ServedRoute route;
  RouteBytesClaim claim;
};

std::shared_ptr<const ServedRoute> claimed_served_route(ServedRoute route, RouteBytesClaim claim) {
  auto held = std::make_shared<ClaimedServedRoute>(ClaimedServedRoute{std::move(route), std::move(claim)});
  return std::shared_ptr<const ServedRoute>(held, &held->route);
}

}  // namespace

EngineAdapterRoutes::EngineAdapterRoutes(base::Runtime& runtime, std::shared_ptr<ConfigureHook> configure_hook,
                                         std::shared_ptr<RouteTable> routes, std::shared_ptr<ModelWorker> worker,
                                         std::shared_ptr<SpecLessHorizons> spec_less_horizons)
    : runtime_(runtime),
      configure_hook_(std::move(configure_hook)),
      routes_(std::move(routes)),
      worker_(std::move(worker)),
      spec_less_horizons_(std::move(spec_less_horizons)) {}

asio::awaitable<std::expected<void, wire::ServiceError>> EngineAdapterRoutes::resolve_adapter(
    const std::string& env_id, const wire::EnvContract& contract, std::uint32_t execution_horizon) {
  // Everything used after the first suspension lives in this frame: a
  // caller that gives up may free the handle and the borrowed arguments
  // while the hook or the probe still runs.
  const auto self = shared_from_this();
  const std::string id = env_id;
  const std::uint32_t num_envs = contract.num_envs;
  auto configuring = configure_hook_->configure(env_id, contract);
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  const asio::cancellation_state after_hook = co_await asio::this_coro::cancellation_state;
  if (cancelled(after_hook)) co_return std::unexpected(abandoned_error());
  if (!*configured) {
    // A spec-less route: only its horizon is kept. A served route stored
    // earlier for the same id stays until it is released.
    if (execution_horizon >= 2 && !worker_->has_chunk()) warn_chunk_corner_missing(id, execution_horizon);
    spec_less_horizons_->set(id, execution_horizon);
    co_return std::expected<void, wire::ServiceError>{};
  }
  ServedRoute route = std::move(**configured);
  auto storing = store_served_route(id, num_envs, execution_horizon, route);
  co_return co_await std::move(storing);
}

asio::awaitable<std::expected<void, wire::ServiceError>> EngineAdapterRoutes::store_served_route(
    const std::string& env_id, std::uint32_t num_envs, std::uint32_t execution_horizon, ServedRoute& route) {
  for (const adapters::Advisory& advisory : adapters::collect_advisories(route.plan)) {
    TAVREL_WARN(kEngineLogTarget, fmt::format("adapter advisory: {}", advisory.message),
                TAVREL_FIELD("env_id", env_id), TAVREL_FIELD("severity", adapters::severity_name(advisory.severity)));
  }
  route.execution_horizon = execution_horizon == 0 ? 1 : execution_horizon;
  if (execution_horizon >= 2) {
    if (!worker_->has_chunk()) warn_chunk_corner_missing(env_id, execution_horizon);
    // Refused whether or not the model chunks: the window would be filled
    // once per chunk, not once per step.
    const auto stacked = adapters::collect_stacked_inputs(route.plan);
    if (!stacked.empty()) {
      co_return std::unexpected(frame_stacking_error(stacked.begin()->first, stacked.begin()->second, execution_horizon));
    }
  }
  RouteBytesClaim claim;
  if (budget_) {
    // Claimed before the probe and the store: a route that does not fit is
    // never kept.
    auto claimed = budget_->claim(served_route_held_bytes(route));
    if (!claimed) co_return std::unexpected(route_bytes_refusal(std::move(claimed.error())));
    claim = std::move(*claimed);
  }
  auto served = claimed_served_route(std::move(route), std::move(claim));
  if (num_envs > 1) {
    // The probe owns its worker and route: abandoned, it finishes on its
    // thread and touches nothing the caller frees.
    auto job = [worker = worker_, served]() { return probe_statefulness(*worker, *served); };
    auto probing = run_model_task<void>(runtime_, "probe", std::move(job));
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    const asio::cancellation_state after_probe = co_await asio::this_coro::cancellation_state;
    if (cancelled(after_probe)) co_return std::unexpected(abandoned_error());
  }
  routes_->insert(env_id, std::make_shared<RouteEntry>(std::move(served), std::make_shared<HeldStats>()));
  co_return std::expected<void, wire::ServiceError>{};
}

void EngineAdapterRoutes::hold_routes_within(std::shared_ptr<RouteByteBudget> budget) { budget_ = std::move(budget); }

asio::awaitable<std::expected<void, wire::ServiceError>> EngineAdapterRoutes::release_adapter(std::string env_id) {
  routes_->remove(env_id);
  spec_less_horizons_->remove(env_id);
  co_return std::expected<void, wire::ServiceError>{};
}

}  // namespace tavrel::model::internal
