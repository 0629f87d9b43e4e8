// The switch that allows or refuses remote shutdown of an environment
// service: the serve options' own flag, or the TAVREL_ALLOW_REMOTE_SHUTDOWN
// environment variable.
#pragma once

#include <optional>
#include <string_view>

#include "wire/serve_options.h"

namespace tavrel::env {

inline constexpr const char* kAllowRemoteShutdownVariable = "TAVREL_ALLOW_REMOTE_SHUTDOWN";

// Whether a value of the variable switches remote shutdown on: valid UTF-8
// that, with Unicode white space trimmed, is "1" or "true" in any ASCII case.
// Everything else is off ("yes", "on", "0", "2", empty text, "truely", ...).
bool remote_shutdown_value_allows(std::string_view value);

// `options` with `allow_remote_shutdown` resolved: a flag already true stays
// true without looking at `variable`; otherwise it becomes true exactly when
// the variable is set (`variable` present) to a value that allows it.
wire::ServeOptions allow_remote_shutdown_from_env(wire::ServeOptions options,
                                                  std::optional<std::string_view> variable);

// The variable's current value in the process environment, or nullopt when
// it is unset. Read anew on every call.
std::optional<std::string_view> read_allow_remote_shutdown_variable();

}  // namespace tavrel::env
