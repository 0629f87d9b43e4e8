// Starting a sandbox: from an environment source to a running, labelled
// container whose environment server has answered a handshake on a
// loopback address.
//
// A start resolves the specification, reaps orphaned containers (a failure
// there is only logged), builds or reuses the image, runs the container
// under a fresh name, reads its published port and waits until the server
// inside is ready. A container that never becomes ready is diagnosed while
// it still exists and then stopped and removed; the failure reported is
// never replaced by a failing clean-up. Docker calls have no time limit;
// only the readiness wait is bounded.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "sandbox/sandbox_error.h"
#include "sandbox/sandbox_options.h"
#include "sandbox/sandbox_package.h"
#include "sandbox/sandbox_source.h"

namespace tavrel::sandbox {

// The log target of the sandbox's one event.
inline constexpr std::string_view kSandboxLogTarget = "tavrel_sandbox";

struct StartedSandbox {
  std::string requested_source;  // canonical text of the source as parsed
  std::string resolved_source;   // canonical text with the revision pinned
  std::string address;           // "tcp://127.0.0.1:{published port}"
  std::string container_id;      // as `docker run` printed it, trimmed

  bool operator==(const StartedSandbox&) const = default;
};

// The line a readiness report carries when the container installed the
// package from PyPI, which a host running a source build may not match;
// nothing for a wheel.
std::optional<std::string> readiness_hint(const SandboxPackage& package);

// The start sequence as one task: the blocking steps (the specification,
// every `docker` call, the state checks of the wait) run on `runtime`'s
// blocking pool, the readiness probes and timers on the caller's executor.
asio::awaitable<std::expected<StartedSandbox, SandboxError>> sandbox_start(base::Runtime& runtime,
                                                                           SandboxSource source,
                                                                           SandboxOptions options);

// Builds a runtime for this call, runs sandbox_start on it until it ends and
// shuts the runtime down. A runtime that cannot be built is ContainerStart
// "failed to create runtime: {}" before any Docker command runs.
std::expected<StartedSandbox, SandboxError> sandbox_start_blocking(SandboxSource source, SandboxOptions options);

}  // namespace tavrel::sandbox
