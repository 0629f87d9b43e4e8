// Running `docker`, and the text of a finished invocation for messages.
//
// Every Docker operation is one run of the `docker` program through the
// child runner (absolute PATH lookup, argument vector, no shell, /dev/null as
// input, both streams captured). Each run has a time limit: the daemon may
// be remote (DOCKER_HOST) and a build pulls images and packages, so any of
// them can wait on the network. Nothing talks to the daemon directly.
#pragma once

#include "sandbox/child_process.h"
#include "sandbox/driver_failure.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sandbox {

// A call that asks the daemon about or changes one object.
inline constexpr std::chrono::seconds kDockerCommandTimeLimit{600};
// An image build: base image and packages come over the network.
inline constexpr std::chrono::seconds kDockerBuildTimeLimit{3600};

// Runs `docker` with `args`, in `working_dir` when given.
std::expected<ChildOutput, SpawnFailure> run_docker(std::vector<std::string> args,
                                                   std::optional<std::filesystem::path> working_dir = std::nullopt,
                                                   std::chrono::seconds time_limit = kDockerCommandTimeLimit);

// `message` with the start error as its I/O cause.
DriverFailure start_failure(std::string message, const SpawnFailure& spawn);

// "stdout:\n{}" and "stderr:\n{}" of the trimmed streams that are not
// empty, joined by "\n"; "exit status: N" (or "signal: N") when both are.
// A run killed at its time limit starts with "no answer within {N} s".
std::string command_output_text(const ChildOutput& output);

}  // namespace tavrel::sandbox
