// Running `docker`, and the text of a finished invocation for messages.
//
// Every Docker operation is one run of the `docker` program through the
// child runner (PATH lookup, argument vector, no shell, /dev/null as input,
// both streams captured, no time limit). Nothing talks to the daemon
// directly.
#pragma once

#include "sandbox/child_process.h"
#include "sandbox/driver_failure.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::sandbox {

// Runs `docker` with `args`, in `working_dir` when given.
std::expected<ChildOutput, SpawnFailure> run_docker(std::vector<std::string> args,
                                                   std::optional<std::filesystem::path> working_dir = std::nullopt);

// `message` with the start error as its I/O cause.
DriverFailure start_failure(std::string message, const SpawnFailure& spawn);

// "stdout:\n{}" and "stderr:\n{}" of the trimmed streams that are not
// empty, joined by "\n"; "exit status: N" (or "signal: N") when both are.
std::string command_output_text(const ChildOutput& output);

}  // namespace tavrel::sandbox
