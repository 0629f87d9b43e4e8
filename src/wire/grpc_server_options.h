// The gRPC C++ settings every server of the system runs with, and the start
// of a server on one listening address.
//
// Settings made explicit rather than left to gRPC C++'s defaults:
//   - the clients ping every 30 s on an idle connection; gRPC C++ would
//     answer such pings with GOAWAY "too_many_pings" after two strikes and
//     kill long-lived Join streams, so pings are accepted from every
//     `min_recv_ping_interval` (10 s) even without calls or data;
//   - the listening socket is the project's own (grpc_listener.h), bound
//     without SO_REUSEPORT, so a port already in use fails the start instead
//     of silently sharing the port with another server;
//   - message limits: gRPC core accepts up to `core_message_limit` (twice
//     the system limit) so that the adaptors can refuse an oversized
//     message with their own status text; and since gRPC core would buffer
//     whatever length a message announces before checking it, every
//     connection passes through the relay (http2_relay.h), which refuses a
//     message announcing more than the limit at its length prefix, with the
//     adaptors' status;
//   - no compression in either direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "wire/grpc_listener.h"
#include "wire/grpc_status.h"
#include "wire/message_limits.h"

namespace tavrel::wire {

class ServiceRouter;

struct GrpcServerOptions {
  // The adaptors' own limit; gRPC core is set to core_message_limit of it.
  std::size_t max_message_size = kMaxMessageSize;
  // The shortest interval between client pings the server accepts.
  std::chrono::milliseconds min_recv_ping_interval{10'000};
  // Connections go through the relay that refuses oversized messages at
  // their prefix. Turned off only by benchmarks measuring what it costs.
  bool relay_connections = true;
  // The time an accepted connection has to send its first bytes and,
  // through the relay, the whole HTTP/2 preface and its first SETTINGS
  // (grpc_listener.h). Shortened by tests only.
  std::chrono::milliseconds first_bytes_timeout = GrpcListener::kFirstBytesTimeout;
};

// Applies the settings above to `builder`.
void apply_server_options(grpc::ServerBuilder& builder, const GrpcServerOptions& options);

struct GrpcServerStartError {
  std::string address;
  std::string detail;  // the OS's reason when it can be found, else a generic one

  // "failed to bind gRPC server to {address}: {detail}"
  std::string message() const;
};

// A server built by bind_grpc_server. Going, it is shut down (when nobody
// did) and, when it serves a router, waits until the router has taken the
// failure of its last call request and let go of every call: gRPC C++
// finalizes both through the server object, so it must outlive them.
struct GrpcServerDeleter {
  ServiceRouter* router = nullptr;
  void operator()(grpc::Server* server) const;
};
using GrpcServerPtr = std::unique_ptr<grpc::Server, GrpcServerDeleter>;

// A started server and the listener that feeds it connections. The
// listener must be stopped (or released) before the server is destroyed:
// keep both together, or stop the listener first (grpc_listener.h). Members
// are destroyed bottom-up, so dropping the whole record is safe.
struct StartedGrpcServer {
  GrpcServerPtr server;
  int port = 0;  // the port bound (the chosen one when 0 was asked)
  std::shared_ptr<GrpcListener> listener;
};

// What a server is built from. `router` (the services' adaptors),
// `generic` (a bare callback service, for tests and benchmarks measuring
// gRPC itself; at most one of the two) and `services` must outlive the
// server, and the server must be shut down before they go; `configure` may
// add further builder settings (interceptors) after the standard ones.
struct GrpcServerSpec {
  std::string address;  // "host:port", port 0 for any free port
  GrpcServerOptions options;
  grpc::CallbackGenericService* generic = nullptr;
  std::vector<grpc::Service*> services;
  std::function<void(grpc::ServerBuilder&)> configure;
  ServiceRouter* router = nullptr;
};

// Raises the process's soft open-file limit to its hard limit, binds
// `spec.address` with the project's own listener (which, unlike gRPC C++'s,
// keeps accepting after the process ran out of descriptors), builds and
// starts the server and starts the listener for it: plain-text HTTP/2.
// Fails when the address cannot be bound (port in use, address not on this
// host), naming the OS's reason.
std::expected<StartedGrpcServer, GrpcServerStartError> start_grpc_server(GrpcServerSpec spec);

// start_grpc_server's steps but the last: the address bound and the server
// built, its listener not yet accepting. A server that binds when it is made
// and serves later takes connections from
// `started.listener->start(started.server.get(), std::move(relay))` on.
struct BoundGrpcServer {
  StartedGrpcServer started;
  std::unique_ptr<Http2Relay> relay;  // empty unless the options relay connections
};
std::expected<BoundGrpcServer, GrpcServerStartError> bind_grpc_server(GrpcServerSpec spec);

}  // namespace tavrel::wire
