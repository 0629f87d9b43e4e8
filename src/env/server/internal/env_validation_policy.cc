// Reading TAVREL_VALIDATION_POLICY.
#include "env/server/internal/env_validation_policy.h"

#include <cstdlib>
#include <string>

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::env {

spaces::ValidationPolicy parse_validation_policy(std::optional<std::string_view> raw) {
  using spaces::ValidationPolicy;
  if (!raw || !base::validate_utf8(*raw)) return ValidationPolicy::Warn;
  std::string word(base::trim_unicode_whitespace(*raw));
  // ASCII letters only: a non-ASCII byte belongs to a multi-byte character
  // and must stay as it is.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "strict") return ValidationPolicy::Strict;
  if (word == "off") return ValidationPolicy::Off;
  return ValidationPolicy::Warn;
}

spaces::ValidationPolicy validation_policy_from_env() {
  const char* value = std::getenv(kValidationPolicyVariable);
  if (value == nullptr) return parse_validation_policy(std::nullopt);
  return parse_validation_policy(std::string_view(value));
}

}  // namespace tavrel::env
