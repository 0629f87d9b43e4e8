// The validation policy of the environment service, as chosen by the
// TAVREL_VALIDATION_POLICY environment variable.
//
// The variable is read once when the service's context around a backend is
// built (served_env.h), so changing it later never affects a running server.
#pragma once

#include <optional>
#include <string_view>

#include "spaces/validation_policy.h"

namespace tavrel::env {

inline constexpr const char* kValidationPolicyVariable = "TAVREL_VALIDATION_POLICY";

// The policy a raw variable value names. The value is trimmed of Unicode
// white space at both ends and its ASCII letters are lower-cased; "strict"
// gives Strict and "off" gives Off. Everything else gives Warn: an unset
// variable (nullopt), the empty text, any other word and a value that is not
// valid UTF-8. An unknown value is not reported. Never fails.
spaces::ValidationPolicy parse_validation_policy(std::optional<std::string_view> raw);

// parse_validation_policy of the process's TAVREL_VALIDATION_POLICY. Reads
// the environment without changing it; safe from any thread as long as no
// thread modifies the environment at the same time. Never fails.
spaces::ValidationPolicy validation_policy_from_env();

}  // namespace tavrel::env
