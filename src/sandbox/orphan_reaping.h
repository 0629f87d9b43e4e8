// Removing the sandbox containers whose owner process is gone.
//
// A container's labels name its owner's process id and PID namespace. An
// owner in this process's namespace is tested with kill(pid, 0): only ESRCH
// means gone. EPERM means a live process of another user, whose running
// sandbox must stay. Owners in another or an unknown namespace cannot be
// tested from here and their containers stay; containers of this process
// always stay.
#pragma once

#include "sandbox/container_inspection.h"
#include "sandbox/driver_failure.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sandbox {

struct SandboxContainerRow {
  std::string id;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_pid_ns;
  std::string state;

  bool operator==(const SandboxContainerRow&) const = default;
};

// The row of one inspected container: nothing unless the container itself
// carries tavrel.sandbox=1 and has an id and a state. The owner labels are
// taken whole: an owner id that is not exactly a decimal number gives no row
// (the container's owner cannot be told, so it stays), an empty or absent
// one gives an ownerless row; an empty namespace label counts as absent.
std::optional<SandboxContainerRow> sandbox_row(const InspectedContainer& container);

// Whether a process exists: 0 when it does, else the errno of the test.
using OwnerProbe = std::function<int(std::uint32_t pid)>;

// kill(pid, 0): 0, or its errno. Ids that no process can have (0, or beyond
// the signed range, which kill would read as a process group) give ESRCH
// without signalling anything.
int probe_owner_with_kill(std::uint32_t pid);

// Removes the orphaned sandbox containers through stop_container and returns
// their ids in listing order; a container whose removal fails is left out
// and found again next time. The listing gives ids only; every label is read
// from `docker inspect`'s JSON. Failures: "failed to list tavrel sandbox
// containers" (cannot start), "docker ps failed: {stderr}", and those of
// inspect_containers.
std::expected<std::vector<std::string>, DriverFailure> reap_orphans(const OwnerProbe& probe = probe_owner_with_kill);

}  // namespace tavrel::sandbox
