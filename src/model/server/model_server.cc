// The model service over a fresh state.
#include "model/server/model_server.h"

#include <utility>

#include "model/server/internal/model_service_handler.h"

namespace tavrel::model {

std::shared_ptr<wire::ModelService> model_service_new(std::shared_ptr<GuardedEngine> engine,
                                                      std::shared_ptr<AdapterRoutes> adapter_routes,
                                                      std::string route_token,
                                                      std::optional<wire::SessionActivitySender> idle_activity,
                                                      wire::Lifecycle lifecycle, wire::ServeOptions options) {
  auto state = std::make_shared<ModelServiceState>();
  state->options = std::move(options);
  state->route_token = std::move(route_token);
  state->lifecycle = std::move(lifecycle);
  state->idle_activity = std::move(idle_activity);
  state->dispatch = DispatchContext{std::move(engine), std::make_shared<ModelRouteTable>(), std::move(adapter_routes)};
  return std::make_shared<ModelServiceHandler>(std::move(state));
}

}  // namespace tavrel::model
