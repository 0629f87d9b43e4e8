// drive_route: runs one route, from the first reset until the spec's
// max_episodes have completed, the route is cancelled, or something fails.
//
// Strictly sequential: the driver awaits one thing at a time (a hook, an
// endpoint call, the background predict), so a route never has two
// environment calls or two in-line model calls in flight; the one task it
// starts is its background predict, on the owned endpoint. The order of a run:
//   start   session_started; the reset of all lanes; log "env reset complete
//           in {ms}ms ({n} episode(s) ready)"; episode_started per episode;
//           the observation stage.
//   round   the cancellation check; predict when no action is buffered
//           (route_replay.cc: the background predict when one is waiting,
//           else in line; the reply's identity and actions checked);
//           transform_action, action_received; the step; step_completed;
//           the episode boundaries (episode_boundaries.h); the observation
//           stage.
//   end     the release and shutdown of the route, the whole-run telemetry
//           report, session_ended; the run output.
// The observation stage is transform_observation, then observation_emitted,
// and makes the predict request the next predict sends; in rounds it then
// may start a background predict from that request (only with an owned
// model endpoint and an allowance above 0: one starts once at most
// `allowance` frames are left, and at most one is outstanding). A route
// that ends lets an outstanding one run out, its output dropped.
//
// Every reset, step and predict is bounded by the spec's timeout for it and
// raced against the token (guard_endpoint_call.h); hooks and the adapter
// eviction are awaited without either. Hooks follow the hook rule
// (hook_caller.h): a failing transform ends the route with HookFailed,
// every other failing hook is logged and the run goes on. Times (telemetry,
// the log message, episode starts and the seconds cap) are read on the
// route state's clock.
//
// On failure the driver returns the RuntimeError at once: it releases
// nothing, shuts nothing down and reports neither session_ended nor
// session_failed; that is its host's part. Errors of a round's step carry
// the round's step number (the first lane's step count before the round,
// plus one); those of a predict, a later reset and the check at the top of a
// round carry the step count itself; those of the first reset, 0.
//
// Log events, target tavrel_runtime::driver, WARN: the hook failures of
// hook_caller.h, "model reset_adapter (evict) failed: {error}" and "stale
// prefetch predict failed; re-planning from the current observation"
// (field error).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "runtime/hook_caller.h"
#include "runtime/route_context.h"
#include "runtime/route_state.h"
#include "runtime/runtime_error.h"
#include "runtime/telemetry_snapshot.h"
#include "runtime/telemetry_store.h"

namespace tavrel::runtime {

// The release reason and session_ended reason of a run that completed.
inline constexpr std::string_view kCompletedRunReason = "completed requested episodes";

// What a completed run hands back.
struct RouteRunOutput {
  std::string session_id;
  std::string env_id;
  std::int64_t round_count = 0;
  std::int64_t completed_count = 0;
  std::vector<CompletedEpisode> episodes;
  TelemetrySnapshot telemetry;  // whole_run
};

// Runs the route of `context` (a spec validate_session_spec accepted) on
// `route`, a state fresh from that spec. `context`, `route` and `store`
// must outlive the returned coroutine. Of the context only the owned model
// endpoint changes: it is lent to the background predict and put back when
// that is consumed (it stays empty after a route that let one go).
asio::awaitable<std::expected<RouteRunOutput, RuntimeError>> drive_route(RouteContext& context,
                                                                         RouteState& route, TelemetryStore& store,
                                                                         base::CancelSignal cancel);

// episode_started once per started episode, in list order, each with the
// seed `route` remembers for its id.
asio::awaitable<void> emit_episode_started(HookCaller& hooks, const RouteState& route,
                                           std::vector<StartedEpisode> started);

}  // namespace tavrel::runtime
