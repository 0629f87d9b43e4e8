/*
 * Passes argument vectors to the child runner under a time limit, and turns a finished run's two
 * streams, or the error that kept it from starting, into message text.
 */
#include "sandbox/docker_command.h"

#include "base/unicode_trim.h"

namespace tavrel::sandbox {

std::expected<ChildOutput, SpawnFailure> run_docker(std::vector<std::string> args,
                                                   std::optional<std::filesystem::path> working_dir,
                                                   std::chrono::seconds time_limit) {
  ChildCommand command{"docker", std::move(args), std::nullopt, std::move(working_dir)};
  command.time_limit = time_limit;
  return run_child(command);
}

DriverFailure start_failure(std::string message, const SpawnFailure& spawn) {
  return DriverFailure(std::move(message)).caused_by_os_error(spawn.os_error);
}

std::string command_output_text(const ChildOutput& output) {
  // These strings own the bytes the trimmed views point into, so they must outlive both views.
  const std::string out_text = output.stdout_text();
  const std::string err_text = output.stderr_text();
  const std::string_view out = base::trim_unicode_whitespace(out_text);
  const std::string_view err = base::trim_unicode_whitespace(err_text);
  std::string text;
  if (!out.empty()) text += "stdout:\n" + std::string(out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += "stderr:\n" + std::string(err);
  }
  // Tested before the exit status is used: a killed run that had printed "abc" gives the failure
  // detail, a line feed, then "stdout:\nabc".
  if (output.timed_out_after) return failure_detail(output) + (text.empty() ? "" : "\n" + text);
  if (text.empty()) text = output.status.text();
  return text;
}

}  // namespace tavrel::sandbox
