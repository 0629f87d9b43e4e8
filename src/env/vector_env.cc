// The default per-lane reset of VectorEnv.
#include "env/vector_env.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavrel::env {

std::string partial_reset_unsupported_message(const std::vector<std::int32_t>& env_indices) {
  return fmt::format(
      "partial reset of sub-envs [{}] is not supported by this environment. Per-lane reset is only "
      "available for an env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP autoreset (the "
      "env resets done lanes itself), run with num_envs == 1, or ensure all lanes terminate on the "
      "same step so the whole vector resets together.",
      fmt::join(env_indices, ", "));
}

// The arguments are taken by value because the body starts only when awaited; the coroutine frame
// then owns them, whatever became of the caller's.
asio::awaitable<BackendResult<VectorReset>> VectorEnv::reset_subset(
    std::vector<std::int32_t> env_indices, std::vector<std::uint64_t> seeds,
    std::optional<wire::InfoMap> options, std::int64_t timeout_ms) {
  // This check precedes the call to reset, which is why a refusal leaves the lanes alone.
  if (!env_indices.empty()) {
    co_return std::unexpected(
        spaces::SpaceError::runtime(partial_reset_unsupported_message(env_indices)));
  }
  // The list moved on is known to be empty here, which reset reads as the whole vector.
  co_return co_await reset(std::move(seeds), std::move(options), std::move(env_indices), timeout_ms);
}

}  // namespace tavrel::env
