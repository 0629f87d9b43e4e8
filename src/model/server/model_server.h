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
// model_serve runs one engine as a server until it is told to stop: it
// binds, serves the ModelService and a health service, waits for shutdown
// (an allowed Shutdown call, the idle watcher, or its caller's request on
// the lifecycle), drains the open calls for the drain timeout (none: no
// limit, unless the caller shortens or cuts it), closes the engine under
// the close timeout (likewise) and joins the two results:
//
//   auto served = co_await model_serve(bind, options, engine, token);
//
// Ownership and threads: the service is shared by every call of every
// connection of the serve call and used from any executor thread; it holds
// the engine and the route table by shared reference, so both live as long
// as the last call that uses them.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "model/engine/model_handler.h"
#include "wire/endpoint.h"
#include "wire/grpc_server_options.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"
#include "wire/serve_until_shutdown.h"
#include "wire/service_error.h"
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

class ServingHealthService;

// What the start-up hands to the run: the started server with its router,
// services and listener, the run's lifecycle, the two timeouts as the
// options give them, and the engine behind its lock.
struct StartedModelServer {
  wire::ServedServer served;
  std::shared_ptr<ServingHealthService> health;
  wire::Lifecycle lifecycle;
  std::optional<std::chrono::nanoseconds> drain_timeout;
  std::optional<std::chrono::nanoseconds> close_timeout;
  std::shared_ptr<GuardedEngine> engine;
  // The port bound (the chosen one when port 0 was asked).
  int port = 0;
  // The caller's say over the shutdown once it has been asked for (a
  // foreground serve's Ctrl+C), fired from any thread: with `shorten` the
  // drain, and the close after it, that have no timeout of their own are
  // each bounded by `shortened`; with `cut` the drain ends at once, its open
  // calls cut, and a close waiting for the engine (a model call in flight
  // holds it) is abandoned: a Server error "shutdown cut short before the
  // engine was closed".
  wire::DrainControl shutdown_control;
};

// The start-up, on the calling coroutine's executor: the engine lock, the
// engine's adapter routes taken once, the lifecycle, the idle watcher (only
// with an idle timeout), the service, the bind and the health service. A
// bind failure is a Server error with the system's reason ("could not
// resolve to any address" for a host that resolves to nothing); nothing is
// left running then and the engine is not closed. `grpc` is the system's
// server settings; only tests change them (a shorter ping interval).
asio::awaitable<std::expected<StartedModelServer, wire::ServiceError>> start_model_server(
    wire::ServeOptions options, wire::BindAddress bind, std::shared_ptr<ModelHandler> engine, std::string route_token,
    wire::GrpcServerOptions grpc = {});

// The run: serves until shutdown is requested or the server stops (a Server
// "transport error"), drains, closes the engine (its close hook, bounded by
// the close timeout: "timeout after {}"), and joins the serve and close
// results; `started.shutdown_control` may shorten or cut the drain and the
// close.
asio::awaitable<std::expected<void, wire::ServiceError>> run_model_server(StartedModelServer started);

// start_model_server, then run_model_server.
asio::awaitable<std::expected<void, wire::ServiceError>> model_serve(wire::BindAddress bind, wire::ServeOptions options,
                                                                     std::shared_ptr<ModelHandler> engine,
                                                                     std::string route_token);

// One failure of both: either failure alone unchanged, both as an Internal
// "{context}: {serve}; close hook failed: {close}".
std::expected<void, wire::ServiceError> join_model_server_results(std::expected<void, wire::ServiceError> serve,
                                                                  std::expected<void, wire::ServiceError> close,
                                                                  std::string_view context);

}  // namespace tavrel::model
