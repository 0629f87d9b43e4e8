#include "sandbox/sandbox_stop.h"

#include "sandbox/container_removal.h"
#include "sandbox/orphan_reaping.h"

namespace tavrel::sandbox {

std::expected<void, SandboxError> sandbox_stop(std::string_view container_id) {
  auto stopped = stop_container(container_id);
  if (!stopped) return std::unexpected(classify_docker_failure(stopped.error(), SandboxErrorKind::DockerCommand));
  return {};
}

std::expected<std::vector<std::string>, SandboxError> sandbox_reap() {
  auto removed = reap_orphans();
  if (!removed) return std::unexpected(classify_docker_failure(removed.error(), SandboxErrorKind::DockerCommand));
  return std::move(*removed);
}

}  // namespace tavrel::sandbox
