// Choosing the rendered lane.
#include "env/server/internal/render_env_index.h"

#include <string>

namespace tavrel::env {

// Decides by the length of the list alone: {3, 3} is refused although it names just one lane,
// because entries are never compared.
std::expected<std::optional<std::uint32_t>, wire::EnvError> render_env_index(
    std::span<const std::uint32_t> env_indices) {
  // A success holding an empty optional: naming no lane is a valid request.
  if (env_indices.empty()) return std::optional<std::uint32_t>{};
  if (env_indices.size() == 1) return std::optional<std::uint32_t>{env_indices.front()};
  return std::unexpected(wire::EnvError{wire::ErrorCode::Unsupported,
                                        std::string(kRenderAtMostOneIndexMessage), true,
                                        std::nullopt});
}

}  // namespace tavrel::env
