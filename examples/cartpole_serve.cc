// Serving a CartPoleEnv.
#include "cartpole_serve.h"

#include <chrono>
#include <utility>

#include "cartpole_env.h"
#include "env/build_env_service.h"
#include "env/join_request_handler_handles.h"
#include "wire/grpc_server_options.h"
#include "wire/service_router.h"

namespace tavrel::examples {

std::expected<CartPoleServer, std::string> start_cartpole_server(base::Runtime& runtime, std::uint64_t lanes,
                                                                 std::uint16_t port) {
  CartPoleServer served;
  // The same `lanes` goes to the environment and to its contract; the two have to agree on the
  // lane count.
  auto env = std::make_shared<env::Guarded<env::ServedEnv>>(std::make_unique<CartPoleEnv>(lanes),
                                                            CartPoleEnv::contract(lanes));
  env::ServeOptions options;
  options.allow_remote_shutdown = true;
  auto router = std::make_shared<wire::ServiceRouter>(runtime.executor());
  // The service is given the lifecycle that serve_cartpole later passes to the serve loop. That
  // link lets a remote Shutdown end the loop.
  router->add(env::build_env_service(std::move(options), std::move(env), served.lifecycle, std::nullopt,
                                     env::EnvVariant::Vectorized));
  // The server gets the router as a raw pointer and does not own it, which is why the router is
  // kept in `handlers` below.
  auto started = wire::start_grpc_server({.address = "127.0.0.1:" + std::to_string(port),
                                          .options = {},
                                          .generic = router.get(),
                                          .services = {},
                                          .configure = {}});
  if (!started) return std::unexpected(started.error().message());
  served.handlers = std::move(router);
  served.server = std::move(started->server);
  served.listener = std::move(started->listener);
  // Taken from the started server rather than from the argument, which may be 0 and then names no
  // real port.
  served.port = started->port;
  return served;
}

asio::awaitable<wire::ServeResult> serve_cartpole(CartPoleServer server) {
  // The handlers, server and listener move out, while the lifecycle stays in the `server`
  // parameter. That parameter belongs to this coroutine's frame, so the lifecycle lasts until the
  // loop has ended.
  wire::ServedServer handed{std::move(server.handlers), std::move(server.server), nullptr,
                            std::move(server.listener)};
  auto serving = wire::serve_until_shutdown(std::chrono::seconds(5), server.lifecycle, std::move(handed));
  co_return co_await std::move(serving);
}

}  // namespace tavrel::examples
