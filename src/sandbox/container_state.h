// What Docker says of one container, and the port it publishes.
#pragma once

#include "sandbox/driver_failure.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

struct ContainerState {
  std::string status;               // "running", "exited", "dead", …; never empty
  std::optional<std::int32_t> exit_code;
  std::string error;                // may span several lines

  bool operator==(const ContainerState&) const = default;
};

// The `docker inspect --format` template: status, exit code and error, one
// per line.
inline constexpr std::string_view kContainerStateTemplate = "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}";

// The host port of the container's port 50051 from `docker port`. Failures:
// "failed to read published docker port" (cannot start), "docker port
// failed: {stderr}", "could not parse published port from docker port
// output: {output}".
std::expected<std::uint16_t, DriverFailure> published_port(std::string_view container_id);

// The container's state; nothing when Docker does not know it. Failures:
// "failed to inspect docker container", "docker inspect failed: {stderr}",
// "docker inspect did not report container status", "docker inspect
// reported invalid container exit code" (with the parse error as cause).
std::expected<std::optional<ContainerState>, DriverFailure> container_state(std::string_view container_id);

// "container state: status={}, exit_code={}" with "unknown" for an absent
// code, and ", error={}" when the error is not blank.
std::string container_state_line(const ContainerState& state);

// The state line of a container that is "exited" or "dead"; nothing for any
// other status, an unknown container or any failure.
std::optional<std::string> stopped_container_summary(std::string_view container_id);

}  // namespace tavrel::sandbox
