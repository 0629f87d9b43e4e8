// Removing the sandbox containers whose owner process is gone.
//
// A container's labels name its owner's process id and PID namespace. An
// owner in this process's namespace is tested with kill(pid, 0): only ESRCH
// means gone. EPERM means a live process of another user, whose running
// sandbox must stay. Owners in another or an unknown namespace cannot be
// tested from here and their containers stay; containers of this process
// always stay.
#pragma once

#include "sandbox/driver_failure.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

struct SandboxContainerRow {
  std::string id;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_pid_ns;
  std::string state;

  bool operator==(const SandboxContainerRow&) const = default;
};

// The `docker ps --format` template: id, owner pid, owner namespace, state.
inline constexpr std::string_view kSandboxRowTemplate =
    "{{.ID}}|{{.Label \"tavrel.sandbox.owner-pid\"}}|{{.Label \"tavrel.sandbox.owner-pid-ns\"}}|{{.State}}";

// One listing line as a row; nothing without an id or a state. Three fields
// are id, owner and state; fewer give no row.
std::optional<SandboxContainerRow> parse_sandbox_row(std::string_view line);

// Whether a process exists: 0 when it does, else the errno of the test.
using OwnerProbe = std::function<int(std::uint32_t pid)>;

// kill(pid, 0): 0, or its errno. Ids that no process can have (0, or beyond
// the signed range, which kill would read as a process group) give ESRCH
// without signalling anything.
int probe_owner_with_kill(std::uint32_t pid);

// Removes the orphaned sandbox containers through stop_container and returns
// their ids in listing order; a container whose removal fails is left out
// and found again next time. Failures: "failed to list tavrel sandbox
// containers" (cannot start), "docker ps failed: {stderr}".
std::expected<std::vector<std::string>, DriverFailure> reap_orphans(const OwnerProbe& probe = probe_owner_with_kill);

}  // namespace tavrel::sandbox
