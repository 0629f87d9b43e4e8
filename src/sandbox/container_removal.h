// Stopping and removing a sandbox container.
//
// Only a container that carries the sandbox label itself is ever stopped or
// removed: the id may come from a caller or from a listing whose other
// containers belong to anyone, so each call reads the labels of the very
// container it acts on and then acts on that container's full id.
//
// A container Docker no longer knows counts as removed, so two processes
// removing the same container both succeed.
#pragma once

#include "sandbox/driver_failure.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// "container {id} is not a tavrel sandbox (no tavrel.sandbox=1
// label); it was left as it is".
std::string not_a_sandbox_text(std::string_view container_id);

// Stops the container if it is running, then removes it; an unknown
// container is success at once. Failures: those of inspect_container, the
// not-a-sandbox text, "failed to stop docker container", "docker stop
// failed: {stderr}" (without removing), and those of `docker rm` below. A
// stop that finds "No such container" still removes.
std::expected<void, DriverFailure> stop_container(std::string_view container_id);

// `docker rm` without force, of a sandbox container only. Failures: those of
// inspect_container, the not-a-sandbox text, "failed to remove docker
// container", "docker rm failed: {stderr}"; "No such container" or "No such
// object" is success.
std::expected<void, DriverFailure> remove_container(std::string_view container_id);

}  // namespace tavrel::sandbox
