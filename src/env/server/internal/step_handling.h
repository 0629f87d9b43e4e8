// The step kind of a Join request: every lane stepped once under the
// request's deadline, the result checked against the lane count and the
// NEXT_STEP autoreset contract, and the episode account moved on.
//
// Stepping some lanes only is refused: the account assumes every lane
// advances together.
//
// Concurrency: runs inside handle_join_request on the session's executor,
// holding the environment lock for the whole request (backend step, drain
// of an overrun, accounting) and the tracker lock, taken inside it, only
// for the check and the accounting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <asio.hpp>

#include "base/clock.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "wire/env_pb.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The refusal of a step naming lanes: Unsupported, recoverable, "subset
// stepping (StepRequest.env_indices) is not supported".
wire::EnvError subset_step_refusal();

// Applies a successful backend step to the account (tracker lock held by
// the caller). check_lane_vectors first: a failure logs ERROR "env step
// contract violation" (`error` field), records nothing and yields its
// Internal, not recoverable error; the response is dropped. Otherwise the
// lanes are accounted (record_step_lanes), the response's
// completed_episodes replaced by the interrupted episodes followed by
// those this step ended (whatever the backend listed there is discarded),
// TRACE "env step completed" (obs_bytes, info_bytes, completed_episodes)
// is emitted and the response is returned.
std::expected<wire::env_pb::StepResponse, wire::EnvError> account_step_response(
    wire::env_pb::StepResponse response, EpisodeTracker& tracker, std::span<const std::string> episode_ids,
    std::uint32_t lane_count, bool next_step);

// Applies the late result of a step that overran its deadline (tracker lock
// held by the caller): the environment did step, so the account moves on
// as for an on-time result (account_step_response, its contract check and
// events included), and the episodes the step handed out (interrupted ones
// and those it ended) are held for the next hand-out, since the client got
// a timeout and no reply carries them. A result failing the check changes
// nothing.
void account_late_step(wire::env_pb::StepResponse response, EpisodeTracker& tracker,
                       std::span<const std::string> episode_ids, std::uint32_t lane_count, bool next_step);

// Handles one step request that arrived at `start` (monotonic, on `clock`).
//   1. Waits for the environment lock (queue time); reads the lane count of
//      `variant` and the autoreset mode.
//   2. Non-empty env_indices (in the single variant too): ERROR "StepRequest.
//      env_indices set but subset stepping is unsupported", the
//      subset_step_refusal reply with an all-zero timing, no backend call.
//   3. Runs step_service under run_with_deadline ("env.step", timeout_ms,
//      counted from now).
//   4. Takes the response timing with queue_ns set, whatever the outcome.
//   5. Failure or timeout: ERROR "env step failed" (`error` field). A
//      failure records nothing and the interrupted episodes stay buffered;
//      a timeout whose step finished with a result in the drain goes
//      through account_late_step.
//   6. Success: account_step_response under the tracker lock.
asio::awaitable<HandledKind> handle_step(EnvVariant variant, wire::env_pb::StepRequest request,
                                         ServedEnvHandle env, TrackerHandle tracker,
                                         std::chrono::steady_clock::time_point start,
                                         const base::Clock& clock);

}  // namespace tavrel::env
