// Conformance of a served backend's actions and observations to its
// spaces, with the service's own policy and set of warned pairs
// (served_env.h); the check itself is conformance_check.h's.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "env/server/conformance_check.h"
#include "env/server/internal/served_env.h"
#include "spaces/value_tree.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// conformance_check with served.policy and served.warned, against the
// backend's action space when `label` is exactly "action", otherwise
// against its observation space.
std::expected<void, wire::EnvError> conformance_check(ServedEnv& served, const spaces::ValueTree& value,
                                                      std::string_view label,
                                                      std::vector<ConformanceWarning>& warnings);

}  // namespace tavrel::env
