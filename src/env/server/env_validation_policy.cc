// Reading TAVREL_VALIDATION_POLICY.
#include "env/server/env_validation_policy.h"

#include <cstdlib>
#include <string>

#include "base/ascii_case.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::env {

spaces::ValidationPolicy parse_validation_policy(std::optional<std::string_view> raw) {
  using spaces::ValidationPolicy;
  // The variable may hold arbitrary bytes, so the text is checked before it is trimmed and
  // compared.
  if (!raw || !base::validate_utf8(*raw)) return ValidationPolicy::Warn;
  const std::string_view word = base::trim_unicode_whitespace(*raw);
  // The whole trimmed word must match: " STRICT " gives Strict, while "strict mode" falls through
  // to Warn.
  if (base::equals_ignoring_ascii_case(word, "strict")) return ValidationPolicy::Strict;
  if (base::equals_ignoring_ascii_case(word, "off")) return ValidationPolicy::Off;
  return ValidationPolicy::Warn;
}

spaces::ValidationPolicy validation_policy_from_env() {
  const char* value = std::getenv(kValidationPolicyVariable);
  // Building a string_view from a null pointer is undefined, so an unset variable is passed on as
  // nullopt.
  if (value == nullptr) return parse_validation_policy(std::nullopt);
  return parse_validation_policy(std::string_view(value));
}

}  // namespace tavrel::env
