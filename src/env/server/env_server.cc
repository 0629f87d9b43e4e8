// The environment server's front door.
#include "env/server/env_server.h"

#include <utility>

#include "env/server/internal/build_env_service.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "wire/idle_watcher.h"
#include "wire/service_router.h"

namespace tavrel::env {

std::expected<EnvServer, wire::GrpcServerStartError> EnvServer::bind(asio::any_io_executor executor,
                                                                     EnvServerSpec spec) {
  EnvServer server;
  auto env = spec.validation_policy
                 ? std::make_shared<Guarded<ServedEnv>>(std::move(spec.backend), std::move(spec.contract),
                                                        *spec.validation_policy)
                 : std::make_shared<Guarded<ServedEnv>>(std::move(spec.backend), std::move(spec.contract));
  auto idle_activity = wire::spawn_idle_watcher(spec.options.idle_timeout_seconds, server.lifecycle_, executor);
  server.drain_timeout_ = spec.options.drain_timeout_seconds;
  auto router = std::make_shared<wire::ServiceRouter>(executor);
  router->add(build_env_service(std::move(spec.token), std::move(spec.options), std::move(env), server.lifecycle_,
                                std::move(idle_activity), spec.variant));
  auto started = wire::start_grpc_server({.address = std::move(spec.address),
                                          .options = spec.grpc,
                                          .generic = router.get(),
                                          .services = {},
                                          .configure = {}});
  if (!started) return std::unexpected(std::move(started.error()));
  server.served_.handlers = std::move(router);
  server.served_.server = std::move(started->server);
  server.served_.listener = std::move(started->listener);
  server.port_ = started->port;
  return server;
}

EnvServer::EnvServer(EnvServer&&) noexcept = default;

EnvServer& EnvServer::operator=(EnvServer&& other) noexcept {
  if (this == &other) return *this;
  release();
  served_ = std::move(other.served_);
  stopped_ = other.stopped_;
  lifecycle_ = std::move(other.lifecycle_);
  drain_timeout_ = other.drain_timeout_;
  port_ = other.port_;
  return *this;
}

EnvServer::~EnvServer() { release(); }

// Not a coroutine: the serve loop takes the server now, so this object may
// go before the returned operation is awaited.
asio::awaitable<wire::ServeResult> EnvServer::serve() && {
  return wire::serve_until_shutdown(drain_timeout_.value_or(kDefaultDrainTimeout), lifecycle_, std::move(served_));
}

void EnvServer::stop(std::chrono::nanoseconds grace) {
  if (!served_.server || stopped_) return;
  stopped_ = true;
  // No connection may arrive while the server drains.
  if (served_.listener) served_.listener->stop();
  served_.server->Shutdown(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
}

void EnvServer::release() {
  stop(std::chrono::nanoseconds::zero());
  // The listener stops before the server it feeds, and the server goes
  // before the handlers its calls used.
  served_.listener.reset();
  served_.server.reset();
  served_.handlers.reset();
}

}  // namespace tavrel::env
