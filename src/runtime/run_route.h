// run_route: the runtime's entry for one route. It checks the route's spec,
// prepares what the driver runs on (the spaces the hook records point at,
// the route state, the telemetry store and its window task), drives the
// route, reports the whole-run telemetry and, when driving failed, shuts
// the route down itself and reports session_failed.
//
// In order:
//   1. the cancel reason and the token go into the context;
//   2. validate_session_spec: a refusal is InvalidSessionSpec, and nothing
//      else happens (no hook, no task, nothing sent to either side);
//   3. the context's two spaces become shared copies of the spec's;
//   4. the route state and an empty telemetry store; the window task when
//      telemetry_window_interval is not zero;
//   5. drive_route, inside the span tavrel.route (INFO, target
//      tavrel_runtime::driver; fields session_id, env_id, num_envs) when
//      that is enabled, entered around every resumption of the driver;
//   6. the window task is aborted (not waited for); the whole-run snapshot
//      goes to on_telemetry, also when it has no rows;
//   7. on a driving failure with text T: the route shutdown with a release
//      request carrying T (closing the environment only with close_env),
//      then session_failed with T, then the error.
// Failing hooks are logged by the hook rule ("runtime hook on_telemetry
// failed: {}", "runtime hook session_failed failed: {}") and change
// nothing. A completed run's release, shutdown and session_ended are the
// driver's own.
//
// Threads: runs on the caller's executor; the window task runs beside the
// driver on a strand of that executor and shares the store and the hooks.
// Everything the route made (the state, the store, the context with its
// endpoints) is dropped before the result is returned, apart from what a
// call abandoned at a deadline still holds until it winds down.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "runtime/route_context.h"
#include "runtime/route_driver.h"
#include "runtime/runtime_error.h"

namespace tavrel::runtime {

asio::awaitable<std::expected<RouteRunOutput, RuntimeError>> run_route(RouteContext context, base::CancelSignal cancel,
                                                                       std::string cancel_reason);

}  // namespace tavrel::runtime
