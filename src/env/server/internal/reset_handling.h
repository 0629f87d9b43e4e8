// The reset kind of a Join request: a whole reset or a reset of the lanes
// the request names, checked, run under the request's deadline, and, when
// it succeeds, started as episodes in the account.
//
// Concurrency: runs inside handle_join_request on the session's executor.
// It holds the environment lock from before the check until it returns
// (across the backend call and the drain of an overrun), and the tracker
// lock, taken inside it, only while it records the new episodes.
#pragma once

#include <chrono>

#include <asio.hpp>

#include "base/clock.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "wire/env_pb.h"

namespace tavrel::env {

// Handles one reset request that arrived at `start` (monotonic, on `clock`).
//   1. Waits for the environment lock; the wait is the reply's queue time.
//   2. A request naming lanes (non-empty env_indices, in either variant) is
//      a partial reset: check_partial_reset against the variant's lane
//      count, a refusal answering InvalidAction, recoverable, with the
//      check's text, before any backend call.
//   3. Runs reset_subset_service ("env.reset_subset") or reset_service
//      ("env.reset") under run_with_deadline with timeout_ms (0: none;
//      counted from now, not from `start`).
//   4. Takes the ServedEnv's response timing, with queue_ns set, whatever
//      the outcome.
//   5. Any failure: ERROR "env reset failed" with the `error` field in
//      fmt_env_error form; the reply is the error, nothing is recorded.
//   6. Success: under the tracker lock, record_reset_lanes, DEBUG
//      "env reset completed" (obs_bytes, info_bytes, episode_count); the
//      reply is the backend's ResetResponse as it came.
// Interrupted episodes stay buffered in the tracker for a later step.
asio::awaitable<HandledKind> handle_reset(EnvVariant variant, wire::env_pb::ResetRequest request,
                                          ServedEnvHandle env, TrackerHandle tracker,
                                          std::chrono::steady_clock::time_point start,
                                          const base::Clock& clock);

}  // namespace tavrel::env
