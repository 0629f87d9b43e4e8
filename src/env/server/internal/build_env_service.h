// build_env_service: the gRPC server object of one environment service,
// ready for a router.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "env/server/internal/env_service_handler.h"
#include "wire/service_adaptor.h"

namespace tavrel::env {

// The EnvService adaptor around a new EnvServiceHandler for `env` with the
// endpoint `token` (empty: none), with both message limits at 256 MiB. Reads TAVREL_ALLOW_REMOTE_SHUTDOWN now (never
// cached) to resolve the remote-shutdown switch unless `options` already
// allows it. `variant` chooses the single-environment service (one lane
// reported whatever the backend says) or the vectorized one. Cannot fail.
wire::EnvServiceServer build_env_service(std::string token, wire::ServeOptions options, ServedEnvHandle env,
                                         wire::Lifecycle lifecycle,
                                         std::optional<wire::SessionActivitySender> idle_activity,
                                         EnvVariant variant = EnvVariant::Vectorized);

}  // namespace tavrel::env
