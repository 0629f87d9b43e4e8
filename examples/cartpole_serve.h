// Serving a CartPoleEnv with the environment service on 127.0.0.1, for the
// example server and the in-process demo. Remote shutdown is allowed, so a
// client can end the example server when it is done.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "base/runtime.h"
#include "wire/lifecycle.h"
#include "wire/serve_until_shutdown.h"

namespace tavrel::examples {

struct CartPoleServer {
  // The router and everything the handlers use; outlives `server`.
  std::shared_ptr<void> handlers;
  std::unique_ptr<grpc::Server> server;
  // Feeds `server` its connections; goes before it.
  std::shared_ptr<wire::GrpcListener> listener;
  wire::Lifecycle lifecycle = wire::lifecycle_new();
  int port = 0;
};

// Starts the service for a CartPoleEnv of `lanes` lanes on 127.0.0.1:`port`
// (0 for a free port), its calls running on `runtime`. Fails with the
// bind error's text.
std::expected<CartPoleServer, std::string> start_cartpole_server(base::Runtime& runtime, std::uint64_t lanes,
                                                                 std::uint16_t port);

// Hands `server` to the serve loop: runs until shutdown is requested on its
// lifecycle (a remote Shutdown) or the server stops, then drains open calls
// for up to 5 s.
asio::awaitable<wire::ServeResult> serve_cartpole(CartPoleServer server);

}  // namespace tavrel::examples
