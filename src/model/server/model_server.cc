// The model service over a fresh state, and the serve run around it.
#include "model/server/model_server.h"

#include <netdb.h>

#include <string_view>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/cancel_signal.h"
#include "base/task_strand.h"
#include "model/server/internal/model_service_handler.h"
#include "model/server/internal/serving_health_service.h"
#include "wire/grpc_server_options.h"
#include "wire/idle_watcher.h"
#include "wire/message_limits.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tavrel::model {

namespace {

constexpr std::string_view kModelServerFailed = "model server failed";
constexpr std::string_view kServerTransportError = "transport error";
constexpr std::string_view kUnresolvedHost = "could not resolve to any address";

// The OS's reason for a failed bind, with a host that resolves to nothing
// told in words of its own.
std::string bind_failure_text(const wire::GrpcServerStartError& error) {
  // The match is on text: only a detail equal to the C library's own message for one of these two
  // codes is reworded, and every other reason is passed on as it came.
  for (int code : {EAI_NONAME, EAI_NODATA}) {
    if (error.detail == ::gai_strerror(code)) return std::string(kUnresolvedHost);
  }
  return error.detail;
}

constexpr std::string_view kCloseCut = "shutdown cut short before the engine was closed";

// Takes the engine lock, then closes the engine. The wait for the lock (a
// model call in flight holds it) is given up once `cut` fires; a close that
// holds the lock runs to its end.
asio::awaitable<std::expected<void, wire::ServiceError>> close_hook(std::shared_ptr<GuardedEngine> engine,
                                                                    base::CancelSignal cut) {
  using namespace asio::experimental::awaitable_operators;
  // When the lock is free, the close goes ahead even if `cut` has already fired, because the
  // signal is looked at only on the waiting path below.
  std::optional<base::AsyncMutexGuard> guard = engine->mutex.try_lock();
  if (!guard) {
    // Whichever side finishes first cancels the other and sets the index: 0 means the lock was
    // taken and its guard is in the variant, 1 means `cut` fired and the engine is left unclosed.
    auto locked = co_await (engine->mutex.lock() || cut.wait());
    if (locked.index() != 0) co_return std::unexpected(wire::ServiceError::server(std::string(kCloseCut)));
    // The guard moves into the optional declared outside this block, so the lock stays held across
    // the engine's close below rather than ending with the block.
    guard.emplace(std::move(std::get<0>(locked)));
  }
  auto closing = engine->handler->close();
  auto closed = co_await std::move(closing);
  co_return closed;
}

// Ends the health service's open Watches once shutdown is requested (or
// the run is over), so that no Watch holds the drain up.
asio::awaitable<void> end_watches_at_shutdown(wire::Lifecycle lifecycle, base::CancelSignal run_over,
                                              std::shared_ptr<ServingHealthService> health) {
  using namespace asio::experimental::awaitable_operators;
  // The second signal covers a run that ends with no shutdown request, such as a server stopping
  // by itself; without it this detached task would go on waiting and keep its reference to the
  // health service.
  co_await (wire::lifecycle_shutdown_signal(lifecycle) || run_over.wait());
  health->end_watches();
}

}  // namespace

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
  auto table = std::make_shared<ModelRouteTable>();
  // One byte budget for the table's specs and the engine's served routes.
  if (adapter_routes) adapter_routes->hold_routes_within(table->byte_budget());
  // The handle is moved away here, so the budget has to be handed to it first. That order also
  // means the engine's routes are under the shared budget before the handler that takes calls
  // exists.
  state->dispatch = DispatchContext{std::move(engine), std::move(table), std::move(adapter_routes), nullptr};
  return std::make_shared<ModelServiceHandler>(std::move(state));
}

asio::awaitable<std::expected<StartedModelServer, wire::ServiceError>> start_model_server(
    wire::ServeOptions options, wire::BindAddress bind, std::shared_ptr<ModelHandler> engine, std::string route_token,
    wire::GrpcServerOptions grpc) {
  StartedModelServer started;
  started.engine = std::make_shared<GuardedEngine>(std::move(engine));
  std::shared_ptr<AdapterRoutes> adapter_routes;
  {
    // The lock covers only this read of the handler. The block ends before the service is built,
    // so the guard is gone by the time calls can arrive and want the lock.
    auto locking = started.engine->mutex.lock();
    auto guard = co_await std::move(locking);
    adapter_routes = started.engine->handler->adapter_routes();
  }
  started.lifecycle = wire::lifecycle_new();
  const auto executor = co_await asio::this_coro::executor;
  auto idle_activity = wire::spawn_idle_watcher(options.idle_timeout_seconds, started.lifecycle, executor);
  // Both timeouts, like the idle timeout above, are copied out before `options` is moved into the
  // service below; the run reads them from `started`.
  started.drain_timeout = options.drain_timeout_seconds;
  started.close_timeout = options.close_timeout_seconds;

  // The service receives its own references to the engine and the lifecycle. `started` keeps one
  // of each, because the run still needs the lifecycle to wait on and the engine to close after
  // the drain.
  wire::ModelServiceServer service(model_service_new(started.engine, std::move(adapter_routes), std::move(route_token),
                                                     std::move(idle_activity), started.lifecycle, std::move(options)));
  service.set_max_decoding_message_size(wire::kMaxMessageSize);
  service.set_max_encoding_message_size(wire::kMaxMessageSize);
  auto router = std::make_shared<wire::ServiceRouter>(executor);
  router->add(std::move(service));
  started.health = serving_health_service();
  auto calls = wire::OpenCallTracker::create();

  // gRPC C++'s own defaults would kill Join streams on the clients' idle
  // pings and share a port already in use; the system's settings hold.
  auto server = wire::start_grpc_server({.address = bind.host_port(),
                                         .options = std::move(grpc),
                                         .generic = nullptr,
                                         .services = {started.health.get()},
                                         .configure = [calls](grpc::ServerBuilder& builder) {
                                           // Interceptors must be given to the builder before the
                                           // server is built, hence this callback. It captures the
                                           // tracker by value, and the same tracker later goes
                                           // into `started.served`, so the run is handed the one
                                           // that these calls pass through.
                                           std::vector<std::unique_ptr<
                                               grpc::experimental::ServerInterceptorFactoryInterface>>
                                               creators;
                                           creators.push_back(calls->interceptor_factory());
                                           builder.experimental().SetInterceptorCreators(std::move(creators));
                                         },
                                         .router = router.get()});
  if (!server) co_return std::unexpected(wire::ServiceError::server(bind_failure_text(server.error())));
  started.port = server->port;
  // The server was given only raw pointers to the router and the health service. This pair owns
  // both and travels in `served` beside the server, so they stay alive after this coroutine's
  // locals are gone.
  started.served.handlers = std::make_shared<std::pair<std::shared_ptr<wire::ServiceRouter>,
                                                       std::shared_ptr<ServingHealthService>>>(router, started.health);
  started.served.server = std::move(server->server);
  started.served.calls = std::move(calls);
  started.served.listener = std::move(server->listener);
  co_return started;
}

// Works in a fixed order: spawn the task that ends the Watches, serve and drain, trigger
// `run_over`, close the engine, join the results. The close is attempted whatever the serve's
// outcome, so a transport error does not skip it.
asio::awaitable<std::expected<void, wire::ServiceError>> run_model_server(StartedModelServer started) {
  const auto executor = co_await asio::this_coro::executor;
  base::CancelSignal run_over;
  asio::co_spawn(base::task_strand(executor), end_watches_at_shutdown(started.lifecycle, run_over, started.health),
                 asio::detached);
  // The spawned task and `served.handlers` hold references of their own, so the run gives its one
  // up. This has to follow the spawn, which copies the pointer.
  started.health.reset();

  auto serving = wire::serve_until_shutdown(started.drain_timeout, started.lifecycle, std::move(started.served),
                                            started.shutdown_control);
  const wire::ServeResult served = co_await std::move(serving);
  // Releases the Watch-ending task when no shutdown was ever requested; after a requested one it
  // has already been woken by the lifecycle.
  run_over.trigger();
  std::expected<void, wire::ServiceError> serve_result;
  // Stopping before any shutdown request is the server's own failure; a
  // drain cut by its deadline is not (serve_until_shutdown names the calls
  // it cut).
  if (served.end == wire::ServeEnd::ServerStopped) {
    serve_result = std::unexpected(wire::ServiceError::server(std::string(kServerTransportError)));
  }

  const wire::DrainControl& control = started.shutdown_control;
  std::optional<std::chrono::nanoseconds> close_timeout = started.close_timeout;
  // A configured close timeout wins over `shorten`. With 30 s configured and `shortened` at 5 s
  // the close gets 30 s; with none configured it gets 5 s once `shorten` has fired, and otherwise
  // no limit.
  if (!close_timeout && control.shorten.is_triggered()) close_timeout = control.shortened;
  auto hooking = wire::await_with_timeout(close_timeout, close_hook(started.engine, control.cut));
  auto hooked = co_await std::move(hooking);
  std::expected<void, wire::ServiceError> close_result;
  // Two results are nested here: an empty outer one is reported as the timeout having run out,
  // while a failure of the hook itself, including a cut wait for the lock, arrives in the inner
  // one.
  if (!hooked) {
    close_result = std::unexpected(wire::ServiceError::timeout(*close_timeout));
  } else {
    close_result = std::move(*hooked);
  }
  co_return join_model_server_results(std::move(serve_result), std::move(close_result), kModelServerFailed);
}

asio::awaitable<std::expected<void, wire::ServiceError>> model_serve(wire::BindAddress bind, wire::ServeOptions options,
                                                                     std::shared_ptr<ModelHandler> engine,
                                                                     std::string route_token) {
  auto starting = start_model_server(std::move(options), std::move(bind), std::move(engine), std::move(route_token));
  auto started = co_await std::move(starting);
  // A failed start ends here with its error unchanged, so the close hook is not reached and
  // neither is the joining of results.
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto running = run_model_server(std::move(*started));
  co_return co_await std::move(running);
}

std::expected<void, wire::ServiceError> join_model_server_results(std::expected<void, wire::ServiceError> serve,
                                                                  std::expected<void, wire::ServiceError> close,
                                                                  std::string_view context) {
  if (serve && close) return {};
  if (!serve && !close) {
    // With the context "model server failed", a serve message A and a close message B, the text is
    // "model server failed: A; close hook failed: B". The kinds of the two errors are replaced by
    // Internal.
    return std::unexpected(wire::ServiceError::internal(
        fmt::format("{}: {}; close hook failed: {}", context, serve.error().message(), close.error().message())));
  }
  // Exactly one side has failed by this point, so a successful serve means the error is in
  // `close`. It is moved out whole and keeps its kind and message, without the context.
  return serve ? std::move(close) : std::move(serve);
}

}  // namespace tavrel::model
