// ModelServiceState: what every handler of one model server shares, and the
// DispatchContext, the part of it that a Join request's dispatch works on.
//
// Ownership and threads: one state per serve call, built before the first
// call and never changed afterwards (only what sits behind the engine lock
// and the route table lock changes); shared by reference count between the
// service and every call in progress, on any executor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/engine/model_handler.h"
#include "model/server/internal/stream_routes.h"
#include "model/server/model_route_table.h"
#include "model/server/model_server.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"
#include "wire/session_activity.h"

namespace tavrel::model {

struct DispatchContext {
  std::shared_ptr<GuardedEngine> engine;
  // The server's route table, shared by every Join stream.
  std::shared_ptr<ModelRouteTable> route_table;
  // The engine's route handle; null when the engine resolves no routes.
  std::shared_ptr<AdapterRoutes> adapter_routes;
  // The routes the requests of this Join stream resolved; set per stream
  // (null in the server-wide state), so a close releases the stream's own.
  std::shared_ptr<StreamRoutes> stream_routes;
};

struct ModelServiceState {
  wire::ServeOptions options;
  std::string route_token;  // empty: every call is admitted
  wire::Lifecycle lifecycle;
  // Present only when an idle timeout is configured.
  std::optional<wire::SessionActivitySender> idle_activity;
  DispatchContext dispatch;
};

}  // namespace tavrel::model
