/*
 * Finds or creates the builder for a memory limit through `docker buildx`. Ensuring one inspects
 * first, creates only if that finds nothing, and inspects again after a failed create, so that a
 * builder made meanwhile by another process counts as success.
 */
#include "sandbox/buildx_builder.h"

#include "sandbox/build_memory.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {

std::string build_builder_name(std::string_view memory) { return "tavrel-build-" + memory_slug(memory); }

std::expected<bool, DriverFailure> buildx_builder_exists(std::string_view name) {
  auto run = run_docker({"buildx", "inspect", std::string(name)});
  if (!run) return std::unexpected(start_failure("failed to inspect docker buildx builder", run.error()));
  // Any unsuccessful exit counts as absent, whatever its cause.
  return run->status.success();
}

std::expected<std::string, DriverFailure> ensure_build_builder(std::string_view memory) {
  const std::string name = build_builder_name(memory);
  auto exists = buildx_builder_exists(name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return name;
  const std::string mem(memory);
  // Docker's memory-swap is memory and swap together, so equal values leave the build no swap
  // beyond its limit.
  auto create = run_docker({"buildx", "create", "--name", name, "--driver", "docker-container", "--driver-opt",
                            "memory=" + mem, "--driver-opt", "memory-swap=" + mem});
  if (!create) return std::unexpected(start_failure("failed to create bounded docker buildx builder", create.error()));
  if (create->status.success()) return name;
  // Another process may have created it between our inspect and create.
  auto again = buildx_builder_exists(name);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return name;
  // The text quoted is that of the failed create, not of the second inspect.
  return std::unexpected(DriverFailure("failed to create bounded docker buildx builder:\n" + command_output_text(*create)));
}

}  // namespace tavrel::sandbox
