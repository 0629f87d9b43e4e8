// Construction of the environment service.
#include "env/server/internal/build_env_service.h"

#include <utility>

#include "env/server/internal/remote_shutdown.h"

namespace tavrel::env {

// Resolves the remote-shutdown switch, creates a shared handler that owns the resolved options,
// and wraps that handler in the gRPC server object.
wire::EnvServiceServer build_env_service(std::string token, wire::ServeOptions options, ServedEnvHandle env,
                                         wire::Lifecycle lifecycle,
                                         std::optional<wire::SessionActivitySender> idle_activity,
                                         EnvVariant variant) {
  // This must come before the handler is built: Shutdown consults the handler's own copy of the
  // options, so a later change of the variable does not affect this server.
  wire::ServeOptions resolved =
      allow_remote_shutdown_from_env(std::move(options), read_allow_remote_shutdown_variable());
  auto handler = std::make_shared<EnvServiceHandler>(variant, std::move(token), std::move(resolved), std::move(env),
                                                     std::move(lifecycle), std::move(idle_activity));
  wire::EnvServiceServer server(std::move(handler));
  server.set_max_decoding_message_size(wire::kMaxMessageSize);
  server.set_max_encoding_message_size(wire::kMaxMessageSize);
  return server;
}

}  // namespace tavrel::env
