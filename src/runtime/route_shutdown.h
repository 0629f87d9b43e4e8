// Route shutdown: the end of every route, once, whether its episodes are
// complete or it failed. It releases the model side of the route and, when
// the spec says so, closes the environment, each bounded by the spec's
// route_shutdown_timeout and both running at once, then logs what went
// wrong. It never fails: nothing it meets changes the run's outcome.
//
// Log events, target tavrel_runtime::driver:
//   DEBUG "skipping environment close for adapter; endpoint remains owned by the run"   env_id, reason
//   WARN  "environment close failed during route shutdown"                               error
//   WARN  "environment close timed out during route shutdown; abandoning close"          timeout_ms
//   WARN  "model route close failed during route shutdown; relying on owner shutdown"    error, reason
//   WARN  "model route close timed out during route shutdown; relying on owner shutdown" timeout_ms, reason
// The environment's outcome is reported before the model's.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "runtime/route_endpoints.h"
#include "runtime/route_state.h"
#include "runtime/session_spec.h"
#include "wire/model_pb.h"

namespace tavrel::runtime {

// The route's release request: the route state's session and env ids, and
// the next route request id of kind release_adapter (one number consumed).
wire::model_pb::ReleaseAdapterRequest build_release_adapter_request(RouteState& route, std::string reason);

// What the shutdown reads of a route's context; all of it must outlive the
// shutdown's coroutine.
struct RouteShutdownTargets {
  const RuntimeSessionSpec& spec;
  EnvEndpoint& env;
  ModelEndpoint& model;
};

// Releases (and with close_env closes), waiting at most about T =
// route_shutdown_timeout for both together. A side still running at its
// deadline is abandoned: it is asked to stop and nothing waits for it. An
// exception escaping an endpoint counts as that side's failure, its text
// the exception's.
asio::awaitable<void> shutdown_route(wire::model_pb::ReleaseAdapterRequest request, RouteShutdownTargets targets,
                                     const RouteState& route, std::string reason);

}  // namespace tavrel::runtime
