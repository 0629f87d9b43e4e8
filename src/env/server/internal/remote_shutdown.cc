// Resolution of the remote-shutdown switch.
#include "env/server/internal/remote_shutdown.h"

#include <cstdlib>

#include "base/ascii_case.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::env {

bool remote_shutdown_value_allows(std::string_view value) {
  // Invalid bytes anywhere turn the whole value off, before any trimming.
  if (!base::validate_utf8(value)) return false;
  const std::string_view trimmed = base::trim_unicode_whitespace(value);
  return trimmed == "1" || base::equals_ignoring_ascii_case(trimmed, "true");
}

wire::ServeOptions allow_remote_shutdown_from_env(wire::ServeOptions options,
                                                  std::optional<std::string_view> variable) {
  if (options.allow_remote_shutdown) return options;
  // The presence test comes first, so an absent variable is not dereferenced and resolves to
  // false.
  options.allow_remote_shutdown = variable.has_value() && remote_shutdown_value_allows(*variable);
  return options;
}

std::optional<std::string_view> read_allow_remote_shutdown_variable() {
  const char* value = std::getenv(kAllowRemoteShutdownVariable);
  if (value == nullptr) return std::nullopt;
  // The view points into the process environment and copies nothing, so use it before the variable
  // is changed.
  return std::string_view(value);
}

}  // namespace tavrel::env
