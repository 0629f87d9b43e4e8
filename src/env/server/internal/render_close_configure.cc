// Render, close and configure requests.
#include "env/server/internal/render_close_configure.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/log.h"
#include "env/server/internal/join_reply.h"
#include "env/server/internal/render_close_adapter.h"
#include "env/server/internal/run_with_deadline.h"
#include "wire/handshake.h"

namespace tavrel::env {

namespace {

using Kind = wire::env_pb::JoinResponse::Kind;

// The close reason the account logs, whatever the client wrote.
constexpr std::string_view kClientCloseReason = "client close";

// Packs an error as an ordinary reply kind, so a failed request still gets an answer on the
// stream. Configure relies on the empty default timing; render passes the timing it took, so that
// its failures report the queue time too.
HandledKind error_kind(const wire::EnvError& error, wire::JoinTiming timing = {}) {
  return HandledKind{Kind(std::in_place_type<wire::env_pb::EnvError>, env_error_to_wire(error)), timing};
}

}  // namespace

asio::awaitable<HandledKind> handle_render(wire::env_pb::RenderRequest request, ServedEnvHandle env,
                                           std::chrono::steady_clock::time_point start,
                                           const base::Clock& clock) {
  // Held until the coroutine returns. The response timing taken below is therefore this request's
  // own, since no other holder of the lock can overwrite it in between.
  base::AsyncMutexGuard env_guard = co_await env->mutex.lock();
  // Counts from the caller's start to the moment the lock is owned: a start at 10 ms and a lock
  // obtained at 14 ms give 4,000,000 ns.
  const std::uint64_t queue_ns = base::elapsed_ns_between(start, clock.monotonic_now());
  ServedEnv& served = env->value;

  // Read before the request is moved into render_service on the next line; afterwards its fields
  // could not be relied on.
  const std::uint64_t timeout_ms = request.timeout_ms;
  // Only creates the operation. The backend runs once the bounded operation is awaited, so the
  // deadline wrapper is in place before any work begins.
  auto operation = render_service(served, std::move(request), clock);
  auto bounded =
      run_with_deadline<wire::env_pb::RenderResponse>(kEnvRenderOperation, timeout_ms, std::move(operation));
  std::expected<wire::env_pb::RenderResponse, wire::EnvError> outcome = co_await std::move(bounded);

  // Taken before the outcome is examined, so both branches carry it. When the backend itself
  // fails, render_service has left the timing empty and queue_ns is all that is reported.
  wire::JoinTiming timing = served.take_response_timing();
  timing.queue_ns = queue_ns;

  if (!outcome) {
    TAVREL_ERROR(kServerLogTarget, "env render failed", TAVREL_FIELD("error", wire::fmt_env_error(outcome.error())));
    co_return error_kind(outcome.error(), timing);
  }
  TAVREL_DEBUG(kServerLogTarget, "env render completed",
               TAVREL_FIELD("frame_bytes", outcome->frame ? static_cast<std::uint64_t>(outcome->frame->size())
                                                          : std::uint64_t{0}));
  co_return HandledKind{Kind(std::in_place_type<wire::env_pb::RenderResponse>, std::move(*outcome)), timing};
}

asio::awaitable<HandledKind> handle_close(TrackerHandle tracker) {
  // Completing the episodes changes the account, so the lock covers the whole step. A repeated
  // close finds nothing left and answers with an empty list.
  base::AsyncMutexGuard tracker_guard = co_await tracker->mutex.lock();
  wire::env_pb::CloseEnvsResponse response;
  response.final_episodes = tracker->value.complete_all_episodes(kClientCloseReason);
  co_return HandledKind{Kind(std::in_place_type<wire::env_pb::CloseEnvsResponse>, std::move(response)), {}};
}

wire::EnvError unsupported_edition_error(std::string_view edition) {
  std::string implemented = "[";
  for (std::size_t i = 0; i < wire::kSupportedWorkflowEditions.size(); ++i) {
    // The separator goes in front of every entry but the first: editions a and b would read ["a",
    // "b"], and a single one has no comma.
    if (i > 0) implemented += ", ";
    base::append_debug_quoted(implemented, wire::kSupportedWorkflowEditions[i]);
  }
  implemented += "]";
  return wire::EnvError{
      .code = wire::ErrorCode::InvalidAction,
      .message = fmt::format("runtime pinned this env to workflow edition {}, which this env build does not "
                             "implement (implements {})",
                             base::debug_quote(edition), implemented),
      .is_recoverable = false,
      .debug_info = std::nullopt};
}

HandledKind handle_configure(const wire::env_pb::ConfigureEnvRequest& request) {
  const std::string& edition = request.selected_workflow_edition;
  // The empty test is exact and separate from the edition check, so a text of three blanks is not
  // taken for "no edition" and is refused.
  if (edition.empty() || wire::is_supported_edition(edition)) {
    return HandledKind{Kind(std::in_place_type<wire::env_pb::ConfigureEnvResponse>), {}};
  }
  return error_kind(unsupported_edition_error(edition));
}

}  // namespace tavrel::env
