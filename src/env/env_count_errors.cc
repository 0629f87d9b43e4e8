// Count and value-codec errors of the environment facade and adapters.
#include "env/env_count_errors.h"

#include <fmt/format.h>
#include <string>

namespace tavrel::env {

// Too few and too many are both refused. The message names the lane count first, the reverse of
// the parameters: 3 actions for 2 lanes give "expected 2 actions, got 3".
std::optional<wire::EnvError> action_count_error(std::uint64_t actions, std::uint64_t num_envs) {
  if (actions == num_envs) return std::nullopt;
  return wire::EnvError{wire::ErrorCode::InvalidAction,
                        fmt::format("expected {} actions, got {}", num_envs, actions), true,
                        std::nullopt};
}

// One list is checked per call: 1 reward for 2 lanes gives "env returned 1 rewards values for 2
// envs".
std::optional<wire::EnvError> count_mismatch_error(std::uint64_t count, std::uint64_t expected,
                                                   std::string_view label) {
  if (count == expected) return std::nullopt;
  return wire::EnvError{wire::ErrorCode::Internal,
                        fmt::format("env returned {} {} for {} envs", count, label, expected),
                        false, std::nullopt};
}

// Only the text is passed on, so callers can no longer tell one kind of codec failure from
// another.
wire::ServiceError value_error_to_env_error(const wire::ProtocolError& error) {
  return wire::ServiceError::internal(error.message());
}

}  // namespace tavrel::env
