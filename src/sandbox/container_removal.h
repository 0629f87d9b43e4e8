// Stopping and removing a sandbox container.
//
// A container Docker no longer knows counts as removed, so two processes
// removing the same container both succeed.
#pragma once

#include "sandbox/driver_failure.h"

#include <expected>
#include <string_view>

namespace tavrel::sandbox {

// Stops the container if it is running, then removes it; an unknown
// container is success at once. Failures: those of container_state, "failed
// to stop docker container", "docker stop failed: {stderr}" (without
// removing), and those of remove_container. A stop that finds "No such
// container" still removes.
std::expected<void, DriverFailure> stop_container(std::string_view container_id);

// `docker rm` without force. Failures: "failed to remove docker container",
// "docker rm failed: {stderr}"; "No such container" or "No such object" is
// success.
std::expected<void, DriverFailure> remove_container(std::string_view container_id);

}  // namespace tavrel::sandbox
