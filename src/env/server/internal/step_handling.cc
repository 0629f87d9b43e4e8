// Step requests: the subset refusal, the deadline-bounded backend step and
// the per-lane accounting of its result.
#include "env/server/internal/step_handling.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "env/server/internal/episode_tracker_requests.h"
#include "env/server/internal/join_reply.h"
#include "env/server/internal/payload_bytes.h"
#include "env/server/internal/run_with_deadline.h"
#include "env/server/internal/step_adapter.h"

namespace tavrel::env {

namespace {

using Kind = wire::env_pb::JoinResponse::Kind;

// Turns one step request into a reply kind paired with its timing. The request passes from the
// environment lock through the deadline-bounded backend step to the episode tracker, and every
// error leaves as an EnvError kind. On-time and late results go through the same accounting and
// contract check, and differ only in where the finished episodes go: into the reply, or back into
// the tracker for a later one. The environment lock is taken before the tracker lock, an order
// that other code taking both must keep.
HandledKind error_kind(const wire::EnvError& error, wire::JoinTiming timing) {
  return HandledKind{Kind(std::in_place_type<wire::env_pb::EnvError>, env_error_to_wire(error)), timing};
}

}  // namespace

// Recoverable because handle_step answers with it before the backend or the tracker is touched:
// the client can send the step again without env_indices.
wire::EnvError subset_step_refusal() {
  return wire::EnvError{.code = wire::ErrorCode::Unsupported,
                        .message = "subset stepping (StepRequest.env_indices) is not supported",
                        .is_recoverable = true,
                        .debug_info = std::nullopt};
}

std::expected<wire::env_pb::StepResponse, wire::EnvError> account_step_response(
    wire::env_pb::StepResponse response, EpisodeTracker& tracker, std::span<const std::string> episode_ids,
    std::uint32_t lane_count, bool next_step) {
  auto completed = record_step_lanes(tracker, response, episode_ids, lane_count, next_step);
  if (!completed) {
    // Kept in a local so that it can be logged first and then moved into the result.
    wire::EnvError error = completed.error().env_error();
    TAVREL_ERROR(kServerLogTarget, "env step contract violation",
                 TAVREL_FIELD("error", wire::fmt_env_error(error)));
    return std::unexpected(std::move(error));
  }
  response.completed_episodes = std::move(*completed);
  // Emitted after the list was replaced, so completed_episodes counts the tracker's episodes and
  // not the backend's. A response without infos reports 0 info bytes.
  TAVREL_TRACE(kServerLogTarget, "env step completed",
               TAVREL_FIELD("obs_bytes", payload_byte_len(response.observation)),
               TAVREL_FIELD("info_bytes", response.infos ? wire::spaces_pb::meta_map_encoded_len(
                                                               1, response.infos->entries)
                                                         : std::uint64_t{0}),
               TAVREL_FIELD("completed_episodes", static_cast<std::uint64_t>(response.completed_episodes.size())));
  return response;
}

void account_late_step(wire::env_pb::StepResponse response, EpisodeTracker& tracker,
                       std::span<const std::string> episode_ids, std::uint32_t lane_count, bool next_step) {
  auto accounted = account_step_response(std::move(response), tracker, episode_ids, lane_count, next_step);
  // Nothing is lost by returning quietly: account_step_response has already logged the violation
  // and left the account as it was.
  if (!accounted) return;
  // Accounting has taken the interrupted episodes out of the tracker, so they must go back
  // together with those the step ended, or no reply would ever report them. With "first"
  // interrupted and "second" ended by the late step, both are held, in that order.
  for (auto& episode : accounted->completed_episodes) tracker.hold_for_delivery(std::move(episode));
}

asio::awaitable<HandledKind> handle_step(EnvVariant variant, wire::env_pb::StepRequest request,
                                         ServedEnvHandle env, TrackerHandle tracker,
                                         std::chrono::steady_clock::time_point start,
                                         const base::Clock& clock) {
  base::AsyncMutexGuard env_guard = co_await env->mutex.lock();
  // Read as soon as the lock is gained, so it covers the wait since the request arrived and none
  // of the backend's work.
  const std::uint64_t queue_ns = base::elapsed_ns_between(start, clock.monotonic_now());
  ServedEnv& served = env->value;
  const std::uint32_t lane_count = lane_count_of(variant, served);
  const bool next_step = served.autoreset_mode == wire::kAutoresetNextStep;

  if (!request.env_indices.empty()) {
    TAVREL_ERROR(kServerLogTarget, "StepRequest.env_indices set but subset stepping is unsupported");
    co_return error_kind(subset_step_refusal(), wire::JoinTiming{});
  }

  // Names the episodes that autoreset lanes start; the request itself goes
  // to the backend operation.
  const std::vector<std::string> episode_ids = request.episode_ids;
  const std::uint64_t timeout_ms = request.timeout_ms;
  auto operation = step_service(served, std::move(request), clock);
  // Filled through the pointer given to run_with_deadline, so it has to outlive the await. It
  // stays empty when there is no late result to account for.
  std::optional<wire::env_pb::StepResponse> late;
  auto bounded =
      run_with_deadline<wire::env_pb::StepResponse>(kEnvStepOperation, timeout_ms, std::move(operation), &late);
  std::expected<wire::env_pb::StepResponse, wire::EnvError> outcome = co_await std::move(bounded);

  // Taken after the await, because step_service writes the timing while it runs, and before the
  // branches, so that error replies carry the queue time too.
  wire::JoinTiming timing = served.take_response_timing();
  timing.queue_ns = queue_ns;

  if (!outcome) {
    TAVREL_ERROR(kServerLogTarget, "env step failed", TAVREL_FIELD("error", wire::fmt_env_error(outcome.error())));
    // The client still gets the timeout error; the late result changes only the account.
    if (late) {
      base::AsyncMutexGuard tracker_guard = co_await tracker->mutex.lock();
      account_late_step(std::move(*late), tracker->value, episode_ids, lane_count, next_step);
    }
    co_return error_kind(outcome.error(), timing);
  }

  base::AsyncMutexGuard tracker_guard = co_await tracker->mutex.lock();
  auto accounted = account_step_response(std::move(*outcome), tracker->value, episode_ids, lane_count, next_step);
  // The reply is built from local values alone, so the tracker is released first.
  tracker_guard.unlock();
  if (!accounted) co_return error_kind(accounted.error(), timing);
  co_return HandledKind{Kind(std::in_place_type<wire::env_pb::StepResponse>, std::move(*accounted)), timing};
}

}  // namespace tavrel::env
