// The routes of one Join stream and their release.
#include "model/server/internal/stream_routes.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/log.h"
#include "base/task_strand.h"
#include "model/model_log_targets.h"

namespace tavrel::model {

namespace {

// What a stream's end leaves to release; failures are logged, there is no
// one left to answer.
asio::awaitable<void> release_left_routes(std::shared_ptr<ModelRouteTable> table,
                                          std::shared_ptr<AdapterRoutes> adapter_routes,
                                          std::vector<StreamRoute> routes) {
  for (StreamRoute& route : routes) {
    std::string env_id = route.first;
    auto releasing = release_stream_route(*table, adapter_routes, std::move(route));
    auto released = co_await std::move(releasing);
    if (!released) {
      TAVREL_WARN(kServerLogTarget, "model route left by an ended join stream could not be released",
                  TAVREL_FIELD("env_id", env_id), TAVREL_FIELD("error", released.error().message()));
    }
  }
}

}  // namespace

StreamRoutes::StreamRoutes(asio::any_io_executor executor, std::shared_ptr<ModelRouteTable> table,
                           std::shared_ptr<AdapterRoutes> adapter_routes)
    : executor_(std::move(executor)), table_(std::move(table)), adapter_routes_(std::move(adapter_routes)) {}

StreamRoutes::~StreamRoutes() {
  std::vector<StreamRoute> left = take_all();
  if (left.empty() || !executor_) return;
  // A runtime already shut down never runs the task; its routes then go
  // with the engine.
  asio::co_spawn(base::task_strand(executor_), release_left_routes(table_, adapter_routes_, std::move(left)),
                 [](std::exception_ptr) {});
}

void StreamRoutes::record(std::string env_id, std::shared_ptr<const wire::EnvContract> route_spec) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(std::move(env_id), std::move(route_spec));
}

void StreamRoutes::forget(const std::string& env_id) {
  std::lock_guard lock(mutex_);
  routes_.erase(env_id);
}

std::vector<StreamRoute> StreamRoutes::take_all() {
  std::unordered_map<std::string, std::shared_ptr<const wire::EnvContract>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(routes_);
  }
  std::vector<StreamRoute> routes(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  // A fixed order, so which routes a failed release leaves behind does not
  // depend on how the map happens to iterate.
  std::sort(routes.begin(), routes.end(), [](const StreamRoute& a, const StreamRoute& b) { return a.first < b.first; });
  return routes;
}

std::size_t StreamRoutes::size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

asio::awaitable<std::expected<void, wire::ServiceError>> release_stream_route(
    ModelRouteTable& table, const std::shared_ptr<AdapterRoutes>& adapter_routes, StreamRoute route) {
  auto finding = table.find(route.first);
  const std::optional<ModelRouteEntry> entry = co_await std::move(finding);
  if (!entry || entry->route_spec != route.second) co_return std::expected<void, wire::ServiceError>{};
  if (adapter_routes) {
    auto releasing = adapter_routes->release_adapter(route.first);
    auto released = co_await std::move(releasing);
    // The entry stays with a route the engine still holds.
    if (!released) co_return std::unexpected(std::move(released.error()));
  }
  auto erasing = table.erase_if_unchanged(route.first, route.second);
  co_await std::move(erasing);
  co_return std::expected<void, wire::ServiceError>{};
}

}  // namespace tavrel::model
