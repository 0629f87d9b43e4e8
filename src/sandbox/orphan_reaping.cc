/*
 * Removes sandbox containers whose owning process is gone. reap_orphans() lists the labelled
 * containers, running or not, inspects them in one go, reduces each to a row and stops those that
 * is_orphan() picks. A running container is kept unless its owner is known to be dead.
 */
#include "sandbox/orphan_reaping.h"

#include "base/ascii_case.h"
#include "base/int_parse.h"
#include "base/unicode_trim.h"
#include "sandbox/container_removal.h"
#include "sandbox/container_run.h"
#include "sandbox/docker_command.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

namespace tavrel::sandbox {
namespace {

// Whether the row's container is to be removed.
bool is_orphan(const SandboxContainerRow& row, std::uint32_t self, const std::optional<std::string>& self_ns,
               const OwnerProbe& probe) {
  if (row.owner_pid == self) return false;
  // Without an owner the state alone decides: an exited container goes, a running one stays.
  if (!row.owner_pid) return !base::equals_ignoring_ascii_case(row.state, "running");
  // A process id has meaning only inside its namespace. The same number may be free here while the
  // owner lives elsewhere, so an unknown or different namespace keeps the container.
  if (!row.owner_pid_ns || !self_ns || *row.owner_pid_ns != *self_ns) return false;
  // Other errors keep it too; EPERM, for one, means that the process exists under another user.
  return probe(*row.owner_pid) == ESRCH;
}

// The ids of a `docker ps --quiet` listing: one a line, hexadecimal.
std::vector<std::string> listed_ids(std::string_view output) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view id = base::trim_unicode_whitespace(output.substr(start, end - start));
    // Blank lines and other text are dropped, so they are not passed on as container ids.
    const bool hex = !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (hex) ids.emplace_back(id);
    start = end + 1;
  }
  return ids;
}

}  // namespace

std::optional<SandboxContainerRow> sandbox_row(const InspectedContainer& container) {
  if (!container.is_sandbox() || container.id.empty() || container.status.empty()) return std::nullopt;
  SandboxContainerRow row{container.id, std::nullopt, std::nullopt, container.status};
  // An owner that is not a decimal number leaves the owner unknown, as an
  // absent label does: only this very container is then judged, by its state.
  if (const auto owner = container.label(kOwnerPidLabel)) {
    if (auto pid = base::parse_int<std::uint32_t>(base::trim_unicode_whitespace(*owner))) row.owner_pid = *pid;
  }
  if (const auto ns = container.label(kOwnerPidNamespaceLabel)) {
    const std::string_view text = base::trim_unicode_whitespace(*ns);
    if (!text.empty()) row.owner_pid_ns = std::string(text);
  }
  return row;
}

int probe_owner_with_kill(std::uint32_t pid) {
  // kill() takes 0 as the caller's own process group, and a larger value could turn negative and
  // address a group. No process has such an id, so the owner counts as gone.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ESRCH;
  // Signal 0 tests for the process without sending anything.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

std::expected<std::vector<std::string>, DriverFailure> reap_orphans(const OwnerProbe& probe) {
  auto listing = run_docker(
      {"ps", "--all", "--no-trunc", "--quiet", "--filter", "label=" + std::string(kSandboxLabel) + "=1"});
  if (!listing) return std::unexpected(start_failure("failed to list tavrel sandbox containers", listing.error()));
  if (!listing->status.success()) return std::unexpected(DriverFailure("docker ps failed: " + listing->trimmed_stderr()));

  std::vector<std::string> ids = listed_ids(listing->stdout_text());
  std::vector<std::string> removed;
  if (ids.empty()) return removed;
  auto inspected = inspect_containers(ids);
  if (!inspected) return std::unexpected(std::move(inspected.error()));

  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::optional<std::string> self_ns = owner_pid_namespace();
  for (const InspectedContainer& container : *inspected) {
    const std::optional<SandboxContainerRow> row = sandbox_row(container);
    // A container that lost its labels or its id by the time of the inspection gives no row and is
    // left alone.
    if (!row || !is_orphan(*row, self, self_ns, probe)) continue;
    // stop_container reads this container's labels once more before it acts.
    if (stop_container(row->id)) removed.push_back(row->id);
  }
  return removed;
}

}  // namespace tavrel::sandbox
