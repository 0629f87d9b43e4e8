// The service's conformance checks over its served backend.
#include "env/server/internal/conformance.h"

namespace tavrel::env {

// Picks the space by label and runs the general check with the served environment's own policy and
// warned set, so a pair warned about in one call stays known in the next.
std::expected<void, wire::EnvError> conformance_check(ServedEnv& served, const spaces::ValueTree& value,
                                                      std::string_view label,
                                                      std::vector<ConformanceWarning>& warnings) {
  const spaces::SpaceSpec& space =
      label == kActionLabel ? served.backend->action_space() : served.backend->observation_space();
  return conformance_check(served.policy, served.warned, space, value, label, warnings);
}

}  // namespace tavrel::env
