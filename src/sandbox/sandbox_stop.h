// Stopping one sandbox container and reaping the orphaned ones: plain
// blocking calls, no runtime. A missing `docker` program reads as
// DockerCommand "docker CLI not found: {}", as for a start.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox_error.h"

namespace tavrel::sandbox {

// Stops and removes the container; failures are DockerCommand with the
// driver failure's full text.
std::expected<void, SandboxError> sandbox_stop(std::string_view container_id);

// Removes the sandbox containers whose owner process is gone and returns
// their ids; failures are DockerCommand with the full text.
std::expected<std::vector<std::string>, SandboxError> sandbox_reap();

}  // namespace tavrel::sandbox
