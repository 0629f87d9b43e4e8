// Resolution of the remote-shutdown switch.
#include "env/server/internal/remote_shutdown.h"

#include <cstdlib>

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace tavrel::env {

namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool remote_shutdown_value_allows(std::string_view value) {
  if (!base::validate_utf8(value)) return false;
  const std::string_view trimmed = base::trim_unicode_whitespace(value);
  return trimmed == "1" || equals_ignoring_ascii_case(trimmed, "true");
}

ServeOptions allow_remote_shutdown_from_env(ServeOptions options, std::optional<std::string_view> variable) {
  if (options.allow_remote_shutdown) return options;
  options.allow_remote_shutdown = variable.has_value() && remote_shutdown_value_allows(*variable);
  return options;
}

std::optional<std::string_view> read_allow_remote_shutdown_variable() {
  const char* value = std::getenv(kAllowRemoteShutdownVariable);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace tavrel::env
