/*
 * Binds one worker to the shared route and horizon maps and turns engine calls into map operations
 * and jobs for the worker. Ending episodes and closing both clear adapter state first, under the
 * entry locks, and then await a model task. Jobs and adapter handles take their own shared
 * references to what they use, which is why the members are held by shared pointer.
 */
#include "model/engine/model_engine.h"

#include "model/engine/internal/engine_adapter_routes.h"
#include "model/engine/internal/model_task.h"
#include "model/engine/internal/route_table.h"

namespace tavrel::model {

ModelEngine::ModelEngine(base::Runtime& runtime, std::shared_ptr<ModelWorker> worker,
                         std::shared_ptr<ConfigureHook> configure_hook)
    : runtime_(runtime),
      worker_(std::move(worker)),
      routes_(std::make_shared<internal::RouteTable>()),
      spec_less_horizons_(std::make_shared<internal::SpecLessHorizons>()),
      adapter_ns_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      configure_hook_(std::move(configure_hook)) {}

std::shared_ptr<ModelEngine> engine_new(base::Runtime& runtime, std::shared_ptr<ModelWorker> worker,
                                        std::shared_ptr<ConfigureHook> configure_hook) {
  return std::make_shared<ModelEngine>(runtime, std::move(worker), std::move(configure_hook));
}

asio::awaitable<std::expected<void, wire::ServiceError>> ModelEngine::predict_discarding_actions(
    ValidatedPredictRequest request) {
  auto pending = predict(std::move(request));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::expected<void, wire::ServiceError>{};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ModelEngine::held_totals() const {
  return routes_->held_totals();
}

// Reading and zeroing in one atomic step means that time added concurrently lands either in this
// result or in the next one, and is neither lost nor counted twice.
std::uint64_t ModelEngine::take_counter() { return adapter_ns_->exchange(0, std::memory_order_relaxed); }

std::shared_ptr<AdapterRoutes> ModelEngine::adapter_routes() {
  if (!configure_hook_) return nullptr;
  return std::make_shared<internal::EngineAdapterRoutes>(runtime_, configure_hook_, routes_, worker_,
                                                         spec_less_horizons_);
}

asio::awaitable<std::expected<void, wire::ServiceError>> ModelEngine::on_episode_end(
    std::string env_id, std::vector<std::string> episode_ids) {
  // The returned reference keeps the entry alive even if its route is replaced or removed
  // meanwhile. Entry and lock both end with this block, before the co_await below.
  if (auto entry = lookup_route(env_id)) {
    auto locked = entry->lock();
    if (episode_ids.empty()) {
      adapters::drop_episode_state_map(locked.episode_states());
    } else {
      for (const std::string& id : episode_ids) adapters::evict_episode_state(locked.episode_states(), id);
    }
  }
  if (episode_ids.empty()) co_return std::expected<void, wire::ServiceError>{};
  // The worker is told how many episodes ended, not which ones, so the count is all the job needs.
  // A repeated id counts again: two equal ids evict one state but make two worker calls.
  const std::size_t calls = episode_ids.size();
  // The job holds its own reference to the worker and does not touch the engine object.
  auto job = [worker = worker_, calls]() -> std::expected<void, wire::ServiceError> {
    for (std::size_t i = 0; i < calls; ++i) {
      if (auto done = worker->on_episode_end(); !done) return done;
    }
    return {};
  };
  auto pending = internal::run_model_task<void>(runtime_, "on_episode_end", std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<void, wire::ServiceError>> ModelEngine::close() {
  // Each visit waits for the entry's lock while the map stays locked, so an entry that is busy
  // holds up lookups too. Code holding an entry lock must therefore not call into the route map,
  // or the two could deadlock.
  routes_->for_each_entry([](RouteEntry& entry) {
    auto locked = entry.lock();
    adapters::drop_episode_state_map(locked.episode_states());
  });
  // Queued only after all the state has been dropped, so a failing on_close still leaves the
  // routes emptied.
  auto job = [worker = worker_]() -> std::expected<void, wire::ServiceError> { return worker->on_close(); };
  auto pending = internal::run_model_task<void>(runtime_, "on_close", std::move(job));
  co_return co_await std::move(pending);
}

std::shared_ptr<RouteEntry> ModelEngine::lookup_route(const std::string& env_id) const {
  return routes_->find(env_id);
}

std::uint32_t ModelEngine::spec_less_horizon(const std::string& env_id) const {
  return spec_less_horizons_->get(env_id);
}

}  // namespace tavrel::model
