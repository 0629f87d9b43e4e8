// Child processes: how every `git`, `docker` and `sysctl` call is run.
//
// The program is found on the executable search path and started with
// posix_spawnp and an explicit argument list: no shell ever sees an
// argument, so sources, package names and paths cannot change what runs.
// Standard input is /dev/null; standard output and standard error are both
// captured in full, drained together with poll so that a child filling one
// pipe never stalls on the other. There is no time limit. One child may get
// one extra environment variable and a working directory of its own; the
// parent's environment and directory are never changed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::sandbox {

struct ChildCommand {
  // Looked up on PATH when it holds no "/".
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Set (or replaced) in the child's environment only.
  std::optional<std::pair<std::string, std::string>> extra_env;
  // The child's working directory; the parent's when absent.
  std::optional<std::filesystem::path> working_dir;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  // The exit code, or the signal number when `signaled`.
  int value = 0;

  bool success() const { return !signaled && value == 0; }
  // "exit status: N" or "signal: N".
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;
};

struct ChildOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;

  // The captured bytes decoded with U+FFFD for invalid sequences.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The decoded standard error trimmed of Unicode whitespace, the form that
  // failure messages quote.
  std::string trimmed_stderr() const;
};

// The program could not be started; `os_error` is the errno (ENOENT when it
// is not on PATH).
struct SpawnFailure {
  int os_error = 0;
};

// Runs `command` to its end and returns its status and full output.
std::expected<ChildOutput, SpawnFailure> run_child(const ChildCommand& command);

}  // namespace tavrel::sandbox
