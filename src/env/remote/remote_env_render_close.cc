// RemoteEnv::render and RemoteEnv::close.
#include <utility>

#include "env/remote/remote_env.h"
#include "env/remote/internal/render_request.h"

namespace tavrel::env {

// Sends render and close requests through the client and turns the replies into the caller's
// types, with wire errors mapped to service errors. The render request is built and checked first,
// so a bad index returns before the client is touched.
asio::awaitable<std::expected<std::optional<base::SharedBytes>, wire::ServiceError>> RemoteEnv::render(
    std::optional<std::uint64_t> env_index, std::int64_t timeout_ms) {
  auto request = render_request_new(env_index, timeout_ms);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto exchange = client_.render(std::move(*request));
  std::expected<wire::env_pb::RenderResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  co_return render_frame_from_response(std::move(*reply));
}

// Records keep the order of the reply. The handle's episode ids are not cleared, so they can still
// be read after closing.
asio::awaitable<std::expected<std::vector<EpisodeRecord>, wire::ServiceError>> RemoteEnv::close() {
  auto exchange = client_.close();
  std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  co_return episode_records_from_wire(std::move(reply->final_episodes));
}

}  // namespace tavrel::env
