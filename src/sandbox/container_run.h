// Running a sandbox container: its arguments, labels and bootstrap payload.
//
// A container is labelled with the id of the process that started it and,
// where it can be read, that process's PID namespace, so orphan reaping can
// tell whose it is. It publishes its one port on the loopback address only,
// with a host port Docker chooses, drops every capability and cannot gain
// privileges.
#pragma once

#include "sandbox/driver_failure.h"
#include "sandbox/sandbox_spec.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

// The port the environment server inside the container listens on.
inline constexpr std::uint16_t kContainerPort = 50051;

inline constexpr std::string_view kSandboxLabel = "tavrel.sandbox";
inline constexpr std::string_view kOwnerPidLabel = "tavrel.sandbox.owner-pid";
inline constexpr std::string_view kOwnerPidNamespaceLabel = "tavrel.sandbox.owner-pid-ns";

// The target of /proc/self/ns/pid ("pid:[4026531836]"), or nothing where the
// link cannot be read.
std::optional<std::string> owner_pid_namespace();

// The arguments after "docker" for `docker run`: 19 with a namespace, 17
// without, the namespace label right after the owner-pid label and the
// image last. The payload is one argument, unchanged.
std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         std::uint32_t owner_pid, const std::optional<std::string>& pid_namespace);
// The same with this process's namespace.
std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         std::uint32_t owner_pid);

// The compact JSON handed to the container in TAVREL_BOOTSTRAP_JSON:
// {"spec":{"kind":"gym","env_id":…,"imports":[…],"kwargs":{…},"num_envs":N,
// "vectorization_mode":"sync"|"async"}}, or for a Hugging Face source
// "kind":"hf","source_subdir":"source","suite":…|null,"task":…|null in place
// of the env id. Fails with "failed to serialize sandbox bootstrap payload"
// when a text is not UTF-8.
std::expected<std::string, DriverFailure> bootstrap_payload(const ResolvedSandboxSpec& spec);

}  // namespace tavrel::sandbox
