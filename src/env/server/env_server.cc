// The environment server's front door.
#include "env/server/env_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>


#include "base/task_strand.h"
#include "env/server/internal/build_env_service.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "env/server/internal/render_close_adapter.h"
#include "wire/grpc_listener.h"
#include "wire/http2_relay.h"
#include "wire/idle_watcher.h"
#include "wire/service_router.h"

namespace tavrel::env {

namespace {

// Owns its handle: a close abandoned by the timeout runs on with it.
asio::awaitable<AdapterResult<std::vector<wire::env_pb::EpisodeMetadata>>> close_locked(ServedEnvHandle env) {
  // The guard lives in the coroutine frame, so the lock is held until the close has finished, even
  // when the caller has stopped waiting.
  auto guard = co_await env->mutex.lock();
  auto closing = close_service(env->value);
  co_return co_await std::move(closing);
}

// The socket address the listener bound for `address`: the first address
// the resolver gives for its host, as the listener takes it, with the
// bound port; "ip:port", IPv6 in brackets. Empty when it cannot be told.
std::string bound_address_text(std::string_view address, int port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:0" splits
  // into "[::1]" and "0", and the brackets are then stripped because the resolver takes a bare
  // "::1".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE makes the resolver give the wildcard address. AI_NUMERICSERV
  // keeps it from looking the port up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  std::string shown;
  // Only the first entry of the list is read. Another address family or a failed conversion leaves
  // the text empty, and the list is freed on each of these paths.
  if (found->ai_family == AF_INET &&
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text)) {
    shown = std::string(text) + ":" + service;
  } else if (found->ai_family == AF_INET6 &&
             ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text, sizeof text)) {
    shown = "[" + std::string(text) + "]:" + service;
  }
  ::freeaddrinfo(found);
  return shown;
}

}  // namespace

asio::awaitable<std::expected<void, EnvCloseFailure>> EnvCloseHook::close(std::chrono::nanoseconds timeout) const {
  // Bound apart from the co_await (see the g++ 12 note in docs/architecture.md).
  auto closing = close_locked(env_);
  auto bounded = wire::await_with_timeout(timeout, std::move(closing));
  auto closed = co_await std::move(bounded);
  // Two results are nested here: the outer one is missing when the time ran out, the inner one
  // holds the backend's own failure. An EnvCloseFailure without an error is what timed_out()
  // reports as a timeout.
  if (!closed) co_return std::unexpected(EnvCloseFailure{});
  if (!*closed) co_return std::unexpected(EnvCloseFailure{std::move(closed->error())});
  co_return std::expected<void, EnvCloseFailure>{};
}

EnvCloseHook EnvServer::close_hook() const {
  EnvCloseHook hook;
  // Shares ownership of the backend and its lock. serve() leaves env_ in place, so a hook can be
  // taken before or after serving starts, as long as this object exists.
  hook.env_ = env_;
  return hook;
}

std::expected<EnvServer, wire::GrpcServerStartError> EnvServer::bind(asio::any_io_executor executor,
                                                                     EnvServerSpec spec) {
  EnvServer server;
  // Without an explicit policy the two-argument constructor is used, which leaves the choice to
  // the environment variable.
  auto env = spec.validation_policy
                 ? std::make_shared<Guarded<ServedEnv>>(std::move(spec.backend), std::move(spec.contract),
                                                        *spec.validation_policy)
                 : std::make_shared<Guarded<ServedEnv>>(std::move(spec.backend), std::move(spec.contract));
  // Stays empty when accept_on_serve is set without an idle timeout; the service then has nobody
  // to report session activity to.
  std::optional<wire::SessionActivitySender> idle_activity;
  if (!spec.accept_on_serve) {
    idle_activity = wire::spawn_idle_watcher(spec.options.idle_timeout_seconds, server.lifecycle_, executor);
  } else if (spec.options.idle_timeout_seconds) {
    // The service needs its sender now, but the countdown must not start yet. The receiver is
    // therefore parked in the server until serve() hands it to a watcher; idle_events_ and
    // idle_timeout_ are set together.
    auto [sender, receiver] = base::make_unbounded_channel<wire::SessionActivity>();
    idle_activity = std::move(sender);
    server.idle_events_ = std::move(receiver);
    server.idle_timeout_ = spec.options.idle_timeout_seconds;
  }
  server.env_ = env;
  server.accept_on_serve_ = spec.accept_on_serve;
  server.executor_ = executor;
  // Must be read before spec.options is moved into the service below, as must the idle timeout
  // above. For the same reason env_ takes its share before env is moved.
  server.drain_timeout_ = spec.options.drain_timeout_seconds;
  auto router = std::make_shared<wire::ServiceRouter>(executor);
  router->add(build_env_service(std::move(spec.token), std::move(spec.options), std::move(env), server.lifecycle_,
                                std::move(idle_activity), spec.variant));
  // The gRPC side gets only a raw pointer to the router, so the router has to outlive the server;
  // served_.handlers keeps it alive from here on.
  wire::GrpcServerSpec grpc_spec{.address = spec.address,
                                 .options = spec.grpc,
                                 .generic = nullptr,
                                 .services = {},
                                 .configure = {},
                                 .router = router.get()};
  // Both ways of starting are brought to one type. Only the accept_on_serve path yields a relay;
  // the plain start has a null one, which serve() never touches.
  auto started = [&]() -> std::expected<wire::BoundGrpcServer, wire::GrpcServerStartError> {
    if (spec.accept_on_serve) return wire::bind_grpc_server(std::move(grpc_spec));
    auto plain = wire::start_grpc_server(std::move(grpc_spec));
    if (!plain) return std::unexpected(std::move(plain.error()));
    return wire::BoundGrpcServer{std::move(*plain), nullptr};
  }();
  // On this path the half-built server has no served_.server yet, so its destructor finds nothing
  // to stop.
  if (!started) return std::unexpected(std::move(started.error()));
  server.served_.handlers = std::move(router);
  server.served_.server = std::move(started->started.server);
  server.served_.listener = std::move(started->started.listener);
  server.port_ = started->started.port;
  server.relay_ = std::move(started->relay);
  server.local_address_ = bound_address_text(spec.address, server.port_);
  return server;
}

EnvServer::EnvServer(EnvServer&&) noexcept = default;

// A defaulted assignment would overwrite a running server without stopping it, so the current one
// is released first. The self check matters because release() would otherwise tear down the very
// server being moved. A new member has to be added to this list by hand.
EnvServer& EnvServer::operator=(EnvServer&& other) noexcept {
  if (this == &other) return *this;
  release();
  served_ = std::move(other.served_);
  stopped_ = other.stopped_;
  lifecycle_ = std::move(other.lifecycle_);
  drain_timeout_ = other.drain_timeout_;
  port_ = other.port_;
  local_address_ = std::move(other.local_address_);
  env_ = std::move(other.env_);
  accept_on_serve_ = other.accept_on_serve_;
  executor_ = std::move(other.executor_);
  relay_ = std::move(other.relay_);
  idle_timeout_ = other.idle_timeout_;
  idle_events_ = std::move(other.idle_events_);
  return *this;
}

EnvServer::~EnvServer() { release(); }

// Not a coroutine: the serve loop takes the server now, so this object may
// go before the returned operation is awaited.
asio::awaitable<wire::ServeResult> EnvServer::serve() && {
  // A server that was stopped, or already handed over, must not begin accepting connections.
  // Without accept_on_serve the listener and any idle watcher have been running since bind, so
  // nothing is started here.
  if (accept_on_serve_ && served_.server && !stopped_) {
    if (idle_events_) {
      asio::co_spawn(base::task_strand(executor_),
                     wire::idle_watcher(*idle_timeout_, std::move(*idle_events_), lifecycle_),
                     [](std::exception_ptr) {
                       // Only a runtime being torn down interrupts the watcher.
                     });
      // Moving from the optional's content leaves the optional engaged, so it is cleared to show
      // that the receiver is gone.
      idle_events_.reset();
    }
    served_.listener->start(served_.server.get(), std::move(relay_));
  }
  return wire::serve_until_shutdown(drain_timeout_.value_or(kDefaultDrainTimeout), lifecycle_, std::move(served_));
}

void EnvServer::stop(std::chrono::nanoseconds grace) {
  // Makes stop repeatable: the destructor calls it again after an explicit stop, and after serve()
  // there is no server left here to shut down.
  if (!served_.server || stopped_) return;
  stopped_ = true;
  // No connection may arrive while the server drains.
  if (served_.listener) served_.listener->stop();
  // Shutdown takes a point in time, not a duration. With zero grace the deadline is now, so open
  // calls are cancelled at once; the call blocks until they have ended.
  served_.server->Shutdown(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
}

void EnvServer::release() {
  // After an earlier stop this does nothing, and only the teardown below remains.
  stop(std::chrono::nanoseconds::zero());
  // The listener stops before the server it feeds, and the server goes
  // before the handlers its calls used.
  served_.listener.reset();
  served_.server.reset();
  served_.handlers.reset();
}

}  // namespace tavrel::env
