// The policy fold of value checks.
#include "spaces/validation_policy.h"

#include <utility>

namespace tavrel::spaces {

PolicyOutcome apply_validation_policy(ValidationPolicy policy, ValueCheck check) {
  switch (check.kind) {
    case ValueCheckKind::Valid:
      return PolicyOutcome::pass();
    case ValueCheckKind::Hard:
      return PolicyOutcome::reject(std::move(check.error));
    case ValueCheckKind::Soft:
      break;
  }
  switch (policy) {
    case ValidationPolicy::Strict:
      return PolicyOutcome::reject(std::move(check.error));
    case ValidationPolicy::Off:
      return PolicyOutcome::pass();
    case ValidationPolicy::Warn:
      break;
  }
  // Warn, and any code outside the three: a stored policy that is not known
  // gets the default treatment rather than silently passing.
  return PolicyOutcome::report(std::move(check.error));
}

PolicyOutcome check_value_with_policy(ValidationPolicy policy, const SpaceSpec& spec,
                                      const ValueTree& value) {
  return apply_validation_policy(policy, validate_value(spec, value));
}

}  // namespace tavrel::spaces
