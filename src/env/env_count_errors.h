// The errors that the environment facade and the service adapters build when
// a count or a value conversion is wrong: the number of actions against the
// lane count, a backend's per-lane list lengths, and a value codec failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/service_error.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// Labels of count_mismatch_error for the four per-lane lists.
inline constexpr std::string_view kObservationsLabel = "observations";
inline constexpr std::string_view kTerminatedLabel = "terminated values";
inline constexpr std::string_view kTruncatedLabel = "truncated values";
inline constexpr std::string_view kRewardsLabel = "rewards values";

// Nothing when `actions` equals `num_envs`; otherwise InvalidAction,
// recoverable, no debug info, "expected {num_envs} actions, got {actions}".
std::optional<wire::EnvError> action_count_error(std::uint64_t actions, std::uint64_t num_envs);

// Nothing when `count` equals `expected`; otherwise Internal, not
// recoverable, no debug info, "env returned {count} {label} for {expected} envs".
std::optional<wire::EnvError> count_mismatch_error(std::uint64_t count, std::uint64_t expected,
                                                   std::string_view label);

// A failure of the value codec as the service-level error its callers hand
// on: ServiceError::Internal carrying the error's display text (for instance
// "length mismatch: got 1 leaf slabs, spec expects 2"). Never fails.
wire::ServiceError value_error_to_env_error(const wire::ProtocolError& error);

}  // namespace tavrel::env
