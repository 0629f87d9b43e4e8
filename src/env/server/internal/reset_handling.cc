// Reset requests: the partial-reset check, the deadline-bounded backend
// reset and the accounting of the episodes it starts.
#include "env/server/internal/reset_handling.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "env/server/internal/box_env_reset_adapter.h"
#include "env/server/internal/episode_tracker_requests.h"
#include "env/server/internal/join_reply.h"
#include "env/server/internal/partial_reset.h"
#include "env/server/internal/payload_bytes.h"
#include "env/server/internal/run_with_deadline.h"

namespace tavrel::env {

namespace {

using Kind = wire::env_pb::JoinResponse::Kind;

wire::EnvError partial_reset_refusal(const PartialResetError& error) {
  return wire::EnvError{.code = wire::ErrorCode::InvalidAction,
                        .message = error.message(),
                        .is_recoverable = true,
                        .debug_info = std::nullopt};
}

std::uint64_t info_bytes_of(const std::optional<wire::spaces_pb::MetaMap>& infos) {
  return infos ? wire::spaces_pb::meta_map_encoded_len(1, infos->entries) : 0;
}

// check_partial_reset, then the backend reset under the request's deadline.
asio::awaitable<std::expected<wire::env_pb::ResetResponse, wire::EnvError>> checked_reset(
    ServedEnv& served, wire::env_pb::ResetRequest request, bool subset, std::uint32_t lane_count,
    const base::Clock& clock) {
  if (auto checked =
          check_partial_reset(request.env_indices, request.seeds.size(), request.episode_ids.size(), lane_count);
      !checked) {
    co_return std::unexpected(partial_reset_refusal(checked.error()));
  }
  const std::string_view label = subset ? kEnvResetSubsetOperation : kEnvResetOperation;
  const std::uint64_t timeout_ms = request.timeout_ms;
  auto operation =
      box_env_reset_adapter(served, std::move(request), subset ? ResetAdapter::Subset : ResetAdapter::Whole, clock);
  // Built outside the co_await: its parameters must not be temporaries of
  // the awaiting expression.
  auto bounded = run_with_deadline<wire::env_pb::ResetResponse>(label, timeout_ms, std::move(operation));
  co_return co_await std::move(bounded);
}

}  // namespace

asio::awaitable<HandledKind> handle_reset(EnvVariant variant, wire::env_pb::ResetRequest request,
                                          ServedEnvHandle env, TrackerHandle tracker,
                                          std::chrono::steady_clock::time_point start,
                                          const base::Clock& clock) {
  base::AsyncMutexGuard env_guard = co_await env->mutex.lock();
  const std::uint64_t queue_ns = base::elapsed_ns_between(start, clock.monotonic_now());
  ServedEnv& served = env->value;
  const std::uint32_t lane_count = lane_count_of(variant, served);

  // The accounting needs these after the request itself has gone to the
  // backend operation.
  const std::vector<std::int64_t> seeds = request.seeds;
  const std::vector<std::string> episode_ids = request.episode_ids;
  const std::vector<std::uint32_t> env_indices = request.env_indices;
  const bool subset = !env_indices.empty();

  // The refusal and the backend reset both arrive as one awaited outcome:
  // initialising from the co_await (never assigning a co_await result to an
  // existing object) keeps clear of a g++ 12 fault that destroys such
  // temporaries twice.
  auto operation = checked_reset(served, std::move(request), subset, lane_count, clock);
  std::expected<wire::env_pb::ResetResponse, wire::EnvError> outcome = co_await std::move(operation);

  wire::JoinTiming timing = served.take_response_timing();
  timing.queue_ns = queue_ns;

  if (!outcome) {
    TAVREL_ERROR(kServerLogTarget, "env reset failed",
                 TAVREL_FIELD("error", wire::fmt_env_error(outcome.error())));
    co_return HandledKind{Kind(std::in_place_type<wire::env_pb::EnvError>, env_error_to_wire(outcome.error())),
                          timing};
  }

  {
    base::AsyncMutexGuard tracker_guard = co_await tracker->mutex.lock();
    const std::size_t recorded = record_reset_lanes(tracker->value, env_indices, seeds, episode_ids, lane_count);
    TAVREL_DEBUG(kServerLogTarget, "env reset completed",
                 TAVREL_FIELD("obs_bytes", payload_byte_len(outcome->observation)),
                 TAVREL_FIELD("info_bytes", info_bytes_of(outcome->infos)),
                 TAVREL_FIELD("episode_count", static_cast<std::uint64_t>(recorded)));
  }
  co_return HandledKind{Kind(std::in_place_type<wire::env_pb::ResetResponse>, std::move(*outcome)), timing};
}

}  // namespace tavrel::env
