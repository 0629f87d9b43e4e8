// ValidationPolicy: what a soft value violation means to the environment
// service's conformance checks, and the fold of a value check into an
// outcome. A hard violation is rejected under every policy, Off included.
#pragma once

#include <cstdint>
#include <utility>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"
#include "spaces/value_check.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

// Codes as stored. Warn is the default.
enum class ValidationPolicy : std::uint8_t {
  Warn = 0,    // soft violations are reported, hard ones rejected
  Strict = 1,  // every violation is rejected
  Off = 2,     // soft violations pass silently, hard ones are still rejected
};

enum class PolicyOutcomeKind : std::uint8_t { Pass, Report, Reject };

// Pass, or Report / Reject with the violation. `error` is empty for Pass.
// Callers show the error with fmt_validation_error ("{path}: {message}"): a
// Report as a conformance warning, a Reject as the failure text.
struct PolicyOutcome {
  PolicyOutcomeKind kind = PolicyOutcomeKind::Pass;
  ValidationError error;

  static PolicyOutcome pass() { return {}; }
  static PolicyOutcome report(ValidationError error) {
    return {PolicyOutcomeKind::Report, std::move(error)};
  }
  static PolicyOutcome reject(ValidationError error) {
    return {PolicyOutcomeKind::Reject, std::move(error)};
  }

  friend bool operator==(const PolicyOutcome&, const PolicyOutcome&) = default;
};

// The outcome of `check` under `policy`:
//            Warn       Strict     Off
//   Valid    Pass       Pass       Pass
//   Soft e   Report e   Reject e   Pass (e dropped)
//   Hard e   Reject e   Reject e   Reject e
PolicyOutcome apply_validation_policy(ValidationPolicy policy, ValueCheck check);

// validate_value of `value` against `spec`, folded with `policy`.
PolicyOutcome check_value_with_policy(ValidationPolicy policy, const SpaceSpec& spec,
                                      const ValueTree& value);

}  // namespace tavrel::spaces
