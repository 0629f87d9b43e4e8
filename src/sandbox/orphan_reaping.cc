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
  if (!row.owner_pid) return !base::equals_ignoring_ascii_case(row.state, "running");
  if (!row.owner_pid_ns || !self_ns || *row.owner_pid_ns != *self_ns) return false;
  return probe(*row.owner_pid) == ESRCH;
}

}  // namespace

std::optional<SandboxContainerRow> parse_sandbox_row(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto bar = line.find('|', start);
    fields.push_back(base::trim_unicode_whitespace(line.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  SandboxContainerRow row;
  row.id = std::string(fields[0]);
  const std::string_view owner = fields.size() > 1 ? fields[1] : std::string_view();
  std::string_view ns;
  if (fields.size() >= 4) {
    ns = fields[2];
    row.state = std::string(fields[3]);
  } else if (fields.size() == 3) {
    row.state = std::string(fields[2]);
  }
  if (row.id.empty() || row.state.empty()) return std::nullopt;
  if (auto pid = base::parse_int<std::uint32_t>(owner)) row.owner_pid = *pid;
  if (!ns.empty()) row.owner_pid_ns = std::string(ns);
  return row;
}

int probe_owner_with_kill(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

std::expected<std::vector<std::string>, DriverFailure> reap_orphans(const OwnerProbe& probe) {
  auto listing = run_docker({"ps", "--all", "--no-trunc", "--filter", "label=" + std::string(kSandboxLabel) + "=1",
                             "--format", std::string(kSandboxRowTemplate)});
  if (!listing) return std::unexpected(start_failure("failed to list tavrel sandbox containers", listing.error()));
  if (!listing->status.success()) return std::unexpected(DriverFailure("docker ps failed: " + listing->trimmed_stderr()));

  std::vector<SandboxContainerRow> rows;
  const std::string output = listing->stdout_text();
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (auto row = parse_sandbox_row(std::string_view(output).substr(start, end - start))) rows.push_back(std::move(*row));
    start = end + 1;
  }
  std::vector<std::string> removed;
  if (rows.empty()) return removed;

  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::optional<std::string> self_ns = owner_pid_namespace();
  for (const SandboxContainerRow& row : rows) {
    if (!is_orphan(row, self, self_ns, probe)) continue;
    if (stop_container(row.id)) removed.push_back(row.id);
  }
  return removed;
}

}  // namespace tavrel::sandbox
