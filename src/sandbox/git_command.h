// How every `git` call of the sandbox is set up.
//
// git talks to the hub on the user's behalf and must never wait for a
// person: a hub answering 401 would otherwise leave it asking "Username for
// ..." on the terminal, and the start would never return. So terminal
// prompts are off (GIT_TERMINAL_PROMPT=0), no askpass program is run (the
// GIT_ASKPASS and SSH_ASKPASS variables are removed and core.askPass is set
// empty through git's configuration variables), and the call has a time
// limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/child_process.h"

namespace tavrel::sandbox {

// A query of the hub (`git ls-remote`).
inline constexpr std::chrono::seconds kGitQueryTimeLimit{120};
// A transfer of a whole repository (clone, checkout).
inline constexpr std::chrono::seconds kGitTransferTimeLimit{1800};

// `git {args}` with the settings above, in `working_dir` when given.
ChildCommand git_command(std::vector<std::string> args, std::chrono::seconds time_limit,
                         std::optional<std::filesystem::path> working_dir = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace tavrel::sandbox
