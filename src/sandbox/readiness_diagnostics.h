// The report of a container that never became ready.
//
// It is composed while the container still exists: its state, and the tail
// of its logs (at most 64 KiB, cut at a character boundary), so the user
// sees why the environment inside did not answer.
#pragma once

#include "sandbox/driver_failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// The most container log text a report carries, in bytes.
inline constexpr std::size_t kLogTailLimit = 65536;

// "sandbox container did not become ready: {failure}\ncontainer id: {}\n
// container name: {}\n{state line}\n{logs line}", then "\nhint: {hint}" when
// a hint is given. Never fails; the report is returned as a new failure
// without causes.
DriverFailure readiness_diagnostics(std::string_view container_id, std::string_view container_name,
                                    std::string_view failure_message, const std::optional<std::string>& hint);

// The tail of `text` that fits `limit` bytes, starting at a character
// boundary (so possibly shorter), or `text` itself when it fits.
std::string_view log_tail(std::string_view text, std::size_t limit);

}  // namespace tavrel::sandbox
