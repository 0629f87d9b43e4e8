// The render, close and configure kinds of a Join request.
//
// - render: one frame from the backend under the request's deadline;
// - close: the client's end of its episodes, answered from the account
//   alone (the environment itself stays open for the next session);
// - configure: the workflow edition the client's runtime pinned, accepted
//   or refused, never stored (this build implements exactly one edition).
//
// Concurrency: render holds the environment lock across the backend call
// and the drain of an overrun, so a late frame still ends before any other
// backend operation starts; close holds only the tracker lock; configure
// takes no lock. None holds both locks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/clock.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "wire/env_pb.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// Renders under the environment lock (its wait is the queue time) through
// render_service and run_with_deadline ("env.render", timeout_ms). The
// env_indices list reaches the backend side unchanged; what it means is
// the backend's business. The response timing is taken with queue_ns set
// after success and failure alike. Success: DEBUG "env render completed"
// (`frame_bytes`, 0 without a frame) and the backend's RenderResponse.
// Failure or timeout: ERROR "env render failed" (`error` in fmt_env_error
// form) and the error. Never touches the episode account.
asio::awaitable<HandledKind> handle_render(wire::env_pb::RenderRequest request, ServedEnvHandle env,
                                           std::chrono::steady_clock::time_point start,
                                           const base::Clock& clock);

// Completes every episode the account holds (complete_all_episodes with
// "client close": the interrupted ones, then the active ones) under the
// tracker lock and answers them as final_episodes. The request's reason is
// not read; no backend operation runs and the environment stays open.
asio::awaitable<HandledKind> handle_close(TrackerHandle tracker);

// The refusal of an edition this build does not implement: InvalidAction,
// not recoverable, "runtime pinned this env to workflow edition {edition},
// which this env build does not implement (implements {editions})", the
// edition debug-quoted as received (untrimmed) and the implemented
// editions as a bracketed, ", "-separated list of quoted texts.
wire::EnvError unsupported_edition_error(std::string_view edition);

// Accepts the empty edition and any edition is_supported_edition accepts
// (surrounding white space allowed); refuses everything else with
// unsupported_edition_error. Logs nothing and stores nothing.
HandledKind handle_configure(const wire::env_pb::ConfigureEnvRequest& request);

}  // namespace tavrel::env
