#include "sandbox/sandbox_stop.h"

#include <algorithm>
#include <string>

#include "base/debug_quote.h"
#include "sandbox/container_inspection.h"
#include "sandbox/container_removal.h"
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
                                        "container_id must be a container name or id, got " +
                                            base::debug_quote(container_id)});
  }
  // Only what a sandbox start made may be stopped: the id comes from the
  // caller, and any other container of the host must survive it.
  auto found = inspect_container(container_id);
  if (!found) return std::unexpected(classify_docker_failure(found.error(), SandboxErrorKind::DockerCommand));
  if (!*found) return {};
  if (!(*found)->is_sandbox()) {
    return std::unexpected(SandboxError{SandboxErrorKind::InvalidOption, not_a_sandbox_text(container_id)});
  }
  // The full id: the name may pass to another container meanwhile.
  auto stopped = stop_container((*found)->id);
  if (!stopped) return std::unexpected(classify_docker_failure(stopped.error(), SandboxErrorKind::DockerCommand));
  return {};
}

std::expected<std::vector<std::string>, SandboxError> sandbox_reap() {
  auto removed = reap_orphans();
  if (!removed) return std::unexpected(classify_docker_failure(removed.error(), SandboxErrorKind::DockerCommand));
  return std::move(*removed);
}

}  // namespace tavrel::sandbox
