// Conversions shared by the service adapters.
#include "env/server/internal/env_service_adapters.h"

#include <algorithm>
#include <limits>

namespace tavrel::env {

std::int64_t backend_timeout_ms(std::uint64_t timeout_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(timeout_ms, kMax));
}

}  // namespace tavrel::env
