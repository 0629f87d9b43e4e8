/*
 * Stops and removes containers through docker commands, but only after an inspection has shown the
 * sandbox label. Both public calls start with sandbox_container, which gives an error, nothing, or
 * the inspected record; nothing ends the call as a success. The commands that change the container
 * take the full id from that record instead of the caller's text, and both calls finish in
 * remove_inspected.
 */
#include "sandbox/container_removal.h"

#include "sandbox/container_inspection.h"
#include "sandbox/container_run.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {
namespace {

// The sandbox container `container_id` names; nothing when it is gone.
std::expected<std::optional<InspectedContainer>, DriverFailure> sandbox_container(std::string_view container_id) {
  auto found = inspect_container(container_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A container that exists without the label turns into an error here, so neither caller can
  // reach a stop or an rm with it.
  if (*found && !(*found)->is_sandbox()) return std::unexpected(DriverFailure(not_a_sandbox_text(container_id)));
  return found;
}

// `docker rm` of a full id whose labels were just read.
std::expected<void, DriverFailure> remove_inspected(const std::string& full_id) {
  auto rm = run_docker({"rm", full_id});
  if (!rm) return std::unexpected(start_failure("failed to remove docker container", rm.error()));
  if (rm->status.success()) return {};
  const std::string err = rm->stderr_text();
  // The container can vanish between the inspection and this rm, so either wording counts as done.
  if (err.find("No such container") != std::string::npos || err.find("No such object") != std::string::npos) return {};
  return std::unexpected(DriverFailure("docker rm failed: " + rm->trimmed_stderr()));
}

}  // namespace

std::string not_a_sandbox_text(std::string_view container_id) {
  return "container " + std::string(container_id) + " is not a tavrel sandbox (no " + std::string(kSandboxLabel) +
         "=1 label); it was left as it is";
}

std::expected<void, DriverFailure> stop_container(std::string_view container_id) {
  auto found = sandbox_container(container_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  // Refers into `found`, which must stay alive and unmoved until the last use below.
  const std::string& full_id = (*found)->id;
  if ((*found)->status == "running") {
    auto stop = run_docker({"stop", full_id});
    if (!stop) return std::unexpected(start_failure("failed to stop docker container", stop.error()));
    // Any other stop failure returns before the rm.
    if (!stop->status.success() && stop->stderr_text().find("No such container") == std::string::npos) {
      return std::unexpected(DriverFailure("docker stop failed: " + stop->trimmed_stderr()));
    }
  }
  return remove_inspected(full_id);
}

std::expected<void, DriverFailure> remove_container(std::string_view container_id) {
  auto found = sandbox_container(container_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  return remove_inspected((*found)->id);
}

}  // namespace tavrel::sandbox
