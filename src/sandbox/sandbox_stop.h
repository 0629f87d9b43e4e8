// Stopping one sandbox container and reaping the orphaned ones: plain
// blocking calls, no runtime. A missing `docker` program reads as
// DockerCommand "docker CLI not found: {}", as for a start.
//
// The container id comes from the caller (Python code) and is handed to
// `docker inspect`, `stop` and `rm` as an argument, so it is checked first:
// Docker's names and ids are a letter or digit followed by letters, digits,
// "_", "." and "-", which keeps every valid one and never lets an id such as
// "--help" reach Docker as an option.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox_error.h"

namespace tavrel::sandbox {

// Stops and removes the container. An id that cannot name one is refused
// before any docker call with InvalidOption "container_id must be a
// container name or id, got {id}", the id debug-quoted (it may hold any
// character, escapes and line breaks included); a container without the
// tavrel.sandbox=1 label is left as it is, refused with InvalidOption
// "container {id} is not a tavrel sandbox (no tavrel.sandbox=1 label); it
// was left as it is"; an unknown one is nothing to do; other failures are
// DockerCommand with the driver failure's full text.
std::expected<void, SandboxError> sandbox_stop(std::string_view container_id);

// Removes the sandbox containers whose owner process is gone and returns
// their ids; failures are DockerCommand with the full text.
std::expected<std::vector<std::string>, SandboxError> sandbox_reap();

}  // namespace tavrel::sandbox
