// Render request and frame of RemoteEnv.
#include "env/remote/internal/render_request.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "env/remote/internal/remote_env_requests.h"

namespace tavrel::env {

// Builds the render message before the exchange and picks the frame out of the reply after it. A
// lane index too wide for the wire ends as an error, whereas a reply without a usable frame ends
// as an empty optional, so callers must tell the two apart.
std::expected<wire::env_pb::RenderRequest, wire::ServiceError> render_request_new(
    std::optional<std::uint64_t> env_index, std::int64_t timeout_ms) {
  wire::env_pb::RenderRequest request;
  if (env_index) {
    if (*env_index > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(wire::ServiceError::environment(wire::ServiceEnvError{
          .message = fmt::format(kRenderLaneTooLarge, *env_index),
          .is_recoverable = false,
          .code = wire::ServiceEnvCode::InvalidAction,
      }));
    }
    // The range check above makes this cast lossless; with no index the list stays empty.
    request.env_indices.push_back(static_cast<std::uint32_t>(*env_index));
  }
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  return request;
}

std::optional<base::SharedBytes> render_frame_from_response(wire::env_pb::RenderResponse response) {
  if (!response.frame) return std::nullopt;
  const auto format = static_cast<std::uint32_t>(response.format);
  if (format != kFrameFormatUnspecified && format != kFrameFormatPng) return std::nullopt;
  return std::move(response.frame);
}

}  // namespace tavrel::env
