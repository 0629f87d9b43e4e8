// The render and close adapters.
#include "env/server/internal/render_close_adapter.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "env/episode_record.h"
#include "env/server/internal/render_env_index.h"
#include "env/server/internal/timing_fold.h"
#include "env/vector_env_error.h"

namespace tavrel::env {

using wire::env_pb::EpisodeMetadata;
using wire::env_pb::RenderRequest;
using wire::env_pb::RenderResponse;

// Turns render and close requests into calls on the served backend, and backend failures into
// EnvError values. A render reads the clock on both sides of the backend call and passes the times
// to finish_timing, which leaves the result in served.response_timing for the caller to collect.
// Close measures nothing.
asio::awaitable<AdapterResult<RenderResponse>> render_service(ServedEnv& served, RenderRequest request,
                                                              const base::Clock& clock) {
  // Cleared ahead of every early return, so a failed render cannot report the timing of an earlier
  // request.
  served.response_timing = wire::JoinTiming{};
  auto lane = render_env_index(request.env_indices);
  if (!lane) co_return std::unexpected(std::move(lane.error()));

  const auto backend_start = clock.monotonic_now();
  BackendResult<RenderFrame> frame =
      co_await served.backend->render(*lane, backend_timeout_ms(request.timeout_ms));
  if (!frame) co_return std::unexpected(space_error_to_env_error(frame.error()));
  const auto post_start = clock.monotonic_now();
  const std::uint64_t user_ns = base::elapsed_ns_between(backend_start, post_start);

  RenderResponse reply;
  // Asks whether a frame is present, not whether it has bytes: an empty frame still counts as PNG.
  if (*frame) {
    // SharedBytes is immutable: sharing the backend's buffer is the copy.
    reply.frame = std::move(**frame);
    reply.format = static_cast<std::int32_t>(wire::env_pb::FrameFormat::FRAME_FORMAT_PNG);
  } else {
    reply.format = static_cast<std::int32_t>(wire::env_pb::FrameFormat::FRAME_FORMAT_UNSPECIFIED);
  }
  // Comes after the reply is built, because the time since post_start counts as encoding. The 0
  // stands for the decode phase a render does not have.
  finish_timing(served, 0, user_ns, post_start, clock);
  co_return reply;
}

asio::awaitable<AdapterResult<std::vector<EpisodeMetadata>>> close_service(ServedEnv& served) {
  BackendResult<std::vector<EpisodeRecord>> episodes = co_await served.backend->close();
  if (!episodes) co_return std::unexpected(space_error_to_env_error(episodes.error()));
  co_return episode_records_to_wire(*episodes);
}

}  // namespace tavrel::env
