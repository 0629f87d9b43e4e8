#include "sandbox/container_removal.h"

#include "sandbox/container_state.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {

std::expected<void, DriverFailure> stop_container(std::string_view container_id) {
  auto state = container_state(container_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return {};
  if ((*state)->status == "running") {
    auto stop = run_docker({"stop", std::string(container_id)});
    if (!stop) return std::unexpected(start_failure("failed to stop docker container", stop.error()));
    if (!stop->status.success() && stop->stderr_text().find("No such container") == std::string::npos) {
      return std::unexpected(DriverFailure("docker stop failed: " + stop->trimmed_stderr()));
    }
  }
  return remove_container(container_id);
}

std::expected<void, DriverFailure> remove_container(std::string_view container_id) {
  auto rm = run_docker({"rm", std::string(container_id)});
  if (!rm) return std::unexpected(start_failure("failed to remove docker container", rm.error()));
  if (rm->status.success()) return {};
  const std::string err = rm->stderr_text();
  if (err.find("No such container") != std::string::npos || err.find("No such object") != std::string::npos) return {};
  return std::unexpected(DriverFailure("docker rm failed: " + rm->trimmed_stderr()));
}

}  // namespace tavrel::sandbox
