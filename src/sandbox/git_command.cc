#include "sandbox/git_command.h"

namespace tavrel::sandbox {

ChildCommand git_command(std::vector<std::string> args, std::chrono::seconds time_limit,
                         std::optional<std::filesystem::path> working_dir,
                         std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // core.askPass set empty through the environment (git's configuration
  // given as variables), so that a user's own askpass setting is not used.
  env.emplace_back("GIT_CONFIG_COUNT", "1");
  env.emplace_back("GIT_CONFIG_KEY_0", "core.askPass");
  env.emplace_back("GIT_CONFIG_VALUE_0", "");
  ChildCommand command{"git", std::move(args), std::nullopt, std::move(working_dir)};
  command.more_env = std::move(env);
  command.removed_env = {"GIT_ASKPASS", "SSH_ASKPASS"};
  command.time_limit = time_limit;
  // The remote helpers git starts are the ones that wait on the hub.
  command.own_process_group = true;
  return command;
}

}  // namespace tavrel::sandbox
