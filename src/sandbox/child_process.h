// Child processes: how every `git`, `docker` and `sysctl` call is run.
//
// The program is found once, in the parent, on the absolute entries of the
// executable search path (relative and empty entries are skipped: with "."
// on PATH, a child started inside a fetched repository would otherwise run
// the repository's own `git`), and started by that path with posix_spawn
// and an explicit argument list: no shell ever sees an argument, so sources,
// package names and paths cannot change what runs. Standard input is
// /dev/null; standard output and standard error are both captured in full,
// drained together with poll so that a child filling one pipe never stalls
// on the other. A child may get environment variables set or removed and a
// working directory of its own; the parent's environment and directory are
// never changed. A child with a time limit is killed when the limit passes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  // More variables set (or replaced), and variables removed, in the child's
  // environment only.
  std::vector<std::pair<std::string, std::string>> more_env = {};
  std::vector<std::string> removed_env = {};
  // How long the child may run; no limit when absent. At the limit the child
  // is killed, and with `own_process_group` everything it started with it
  // (such a child no longer gets the terminal's Ctrl+C).
  std::optional<std::chrono::seconds> time_limit = std::nullopt;
  bool own_process_group = false;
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
  // The time limit, when it passed and the child was killed.
  std::optional<std::chrono::seconds> timed_out_after;

  // The captured bytes decoded with U+FFFD for invalid sequences.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The decoded standard error trimmed of Unicode whitespace, the form that
  // failure messages quote.
  std::string trimmed_stderr() const;
};

// The program could not be started; `os_error` is the errno (ENOENT when it
// is not found on an absolute PATH entry).
struct SpawnFailure {
  int os_error = 0;
};

// Runs `command` to its end and returns its status and full output.
std::expected<ChildOutput, SpawnFailure> run_child(const ChildCommand& command);

// The executable file `program` names: itself when it holds a "/", else the
// first regular executable file of that name in an absolute PATH entry; ENOENT
// when there is none.
std::expected<std::filesystem::path, int> find_program(std::string_view program);

// What the trimmed standard error says, or, for a child killed at its time
// limit, "no answer within {N} s" with the limit.
std::string failure_detail(const ChildOutput& output);

}  // namespace tavrel::sandbox
