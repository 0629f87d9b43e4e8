#include "sandbox/sandbox_stop.h"

#include <algorithm>
#include <string>

#include "sandbox/container_removal.h"
#include "sandbox/container_run.h"
#include "sandbox/container_state.h"
#include "sandbox/orphan_reaping.h"

namespace tavrel::sandbox {
namespace {

// `[A-Za-z0-9][A-Za-z0-9_.-]*`, the form of every Docker name and id.
bool is_container_reference(std::string_view id) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || !alnum(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace

std::expected<void, SandboxError> sandbox_stop(std::string_view container_id) {
  if (!is_container_reference(container_id)) {
    return std::unexpected(SandboxError{SandboxErrorKind::InvalidOption,
                                        "container_id must be a container name or id, got '" +
                                            std::string(container_id) + "'"});
  }
  // Only what a sandbox start made may be stopped: the id comes from the
  // caller, and any other container of the host must survive it.
  auto label = sandbox_label_value(container_id);
  if (!label) return std::unexpected(classify_docker_failure(label.error(), SandboxErrorKind::DockerCommand));
  if (!*label) return {};
  if (**label != "1") {
    return std::unexpected(SandboxError{SandboxErrorKind::InvalidOption,
                                        "container " + std::string(container_id) + " is not a tavrel sandbox (no " +
                                            std::string(kSandboxLabel) + "=1 label); it was left as it is"});
  }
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
