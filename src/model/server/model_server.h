// The model service's front door: one ModelService answers the Handshake,
// Join and Shutdown calls of one serve call over one model engine.
//
//   auto engine = std::make_shared<GuardedEngine>(engine_new(runtime, worker, hook));
//   auto service = model_service_new(engine, engine->handler->adapter_routes(), token,
//                                    idle_activity, lifecycle, options);
//   // hand `service` to the gRPC adaptor of the serve call
//
// Every call first passes the route-token check on its `authorization`
// metadata (status 16 "invalid route token"; an empty token admits every
// call). Handshake reports the protocol generation, the concurrent-predict
// capability and the supported workflow edition; Shutdown stops the serve
// call through its lifecycle when remote shutdown is allowed.
//
// Ownership and threads: the service is shared by every call of every
// connection of the serve call and used from any executor thread; it holds
// the engine and the route table by shared reference, so both live as long
// as the last call that uses them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "model/engine/model_handler.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"
#include "wire/service_interfaces.h"
#include "wire/session_activity.h"

namespace tavrel::model {

// The served engine behind the engine lock: one fair asynchronous mutex per
// server (waiters queue in arrival order and hold no thread). Predict,
// grouped predict, reset_adapter and the close at the end of serving take
// it and hold it across the model call, so they never overlap in the
// engine. Touch `handler` for those operations only while holding a guard
// of `mutex`; the lock comes before the route table's.
struct GuardedEngine {
  explicit GuardedEngine(std::shared_ptr<ModelHandler> engine) : handler(std::move(engine)) {}

  base::AsyncMutex mutex;
  const std::shared_ptr<ModelHandler> handler;
};

// A ModelService over a new state with an empty route table. `adapter_routes`
// is the engine's handle taken once at start-up (null when the engine
// resolves no routes); `route_token` empty admits every call;
// `idle_activity` is present only when an idle timeout is configured. Of
// `options` the service reads `allow_remote_shutdown` and
// `join_concurrency`.
std::shared_ptr<wire::ModelService> model_service_new(std::shared_ptr<GuardedEngine> engine,
                                                      std::shared_ptr<AdapterRoutes> adapter_routes,
                                                      std::string route_token,
                                                      std::optional<wire::SessionActivitySender> idle_activity,
                                                      wire::Lifecycle lifecycle, wire::ServeOptions options);

}  // namespace tavrel::model
