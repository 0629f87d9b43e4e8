// Server settings and start with a readable bind failure.
#include "wire/grpc_server_options.h"

#include "wire/grpc_library.h"
#include "wire/service_router.h"

#include <climits>

#include <grpc/compression.h>

namespace tavrel::wire {

void apply_server_options(grpc::ServerBuilder& builder, const GrpcServerOptions& options) {
  // Twice the adaptors' limit, capped because the builder takes an int: 64 gives 128, and 1 << 40
  // gives INT_MAX.
  int core_limit = core_message_limit(options.max_message_size);
  builder.SetMaxReceiveMessageSize(core_limit);
  builder.SetMaxSendMessageSize(core_limit);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(options.min_recv_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

void GrpcServerDeleter::operator()(grpc::Server* server) const {
  // Shutdown comes first because it is what fails the router's outstanding call request; settling
  // before it could wait for ever.
  server->Shutdown();
  if (router != nullptr) router->settle_after_shutdown();
  delete server;
}

std::string GrpcServerStartError::message() const {
  return "failed to bind gRPC server to " + address + ": " + detail;
}


std::expected<StartedGrpcServer, GrpcServerStartError> start_grpc_server(GrpcServerSpec spec) {
  auto bound = bind_grpc_server(std::move(spec));
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The listener is given a raw server pointer, which stays valid through the return: moving the
  // unique_ptr leaves the server object where it is.
  bound->started.listener->start(bound->started.server.get(), std::move(bound->relay));
  return std::move(bound->started);
}

std::expected<BoundGrpcServer, GrpcServerStartError> bind_grpc_server(GrpcServerSpec spec) {
  if (spec.generic != nullptr || !spec.services.empty()) {
    keep_grpc_initialized();
  } else {
    keep_grpc_core_initialized();
  }
  raise_open_file_limit();
  // Bound before anything is built, so a port in use returns here with the router and the services
  // still unregistered.
  auto listener = GrpcListener::bind(spec.address, spec.options.first_bytes_timeout);
  if (!listener) return std::unexpected(GrpcServerStartError{spec.address, listener.error()});
  std::unique_ptr<Http2Relay> relay;
  if (spec.options.relay_connections) {
    auto started = Http2Relay::start(spec.options.max_message_size);
    if (!started) return std::unexpected(GrpcServerStartError{spec.address, started.error()});
    relay = std::move(*started);
  }
  grpc::ServerBuilder builder;
  apply_server_options(builder, spec.options);
  if (spec.generic) builder.RegisterCallbackGenericService(spec.generic);
  if (spec.router) spec.router->register_on(builder);
  for (auto* service : spec.services) builder.RegisterService(service);
  if (spec.configure) spec.configure(builder);
  // Rewrapped from gRPC's own unique_ptr so that the deleter can carry the router. When
  // BuildAndStart gives null the deleter does not run, and the router is left without a settle
  // call.
  GrpcServerPtr server(builder.BuildAndStart().release(), GrpcServerDeleter{spec.router});
  if (!server) return std::unexpected(GrpcServerStartError{spec.address, "the gRPC server could not be started"});
  // Started only once the server runs, since call requests need a live server; a failed build has
  // already returned above.
  if (spec.router) spec.router->start();
  // Read now because the next statement moves the listener out.
  const int port = (*listener)->port();
  return BoundGrpcServer{StartedGrpcServer{std::move(server), port, std::shared_ptr<GrpcListener>(std::move(*listener))},
                         std::move(relay)};
}

}  // namespace tavrel::wire
