/*
 * Asks docker about one container and turns its plain-text answers into a port number or a
 * ContainerState. published_port and container_state each run one command, tell a command that
 * could not start from one that exited with a failure, and split the output with state_lines. The
 * lines are views into that output, so both keep the string in a local while they read them.
 * stopped_container_summary builds on container_state and container_state_line and drops the
 * reason for any failure.
 */
#include "sandbox/container_state.h"

#include "base/int_parse.h"
#include "base/unicode_trim.h"
#include "sandbox/container_run.h"
#include "sandbox/docker_command.h"

#include <vector>

namespace tavrel::sandbox {
namespace {

// The result has at least one line: empty text gives one empty line, and a final line feed adds an
// empty last one. For example, "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> state_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With `<=` the rest after a final line feed is still visited; `end + 1` then passes the size
  // and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_gone(std::string_view stderr_text) {
  return stderr_text.find("No such container") != std::string_view::npos ||
         stderr_text.find("No such object") != std::string_view::npos;
}

}  // namespace

std::expected<std::uint16_t, DriverFailure> published_port(std::string_view container_id) {
  auto run = run_docker({"port", std::string(container_id), std::to_string(kContainerPort)});
  if (!run) return std::unexpected(start_failure("failed to read published docker port", run.error()));
  if (!run->status.success()) return std::unexpected(DriverFailure("docker port failed: " + run->trimmed_stderr()));
  const std::string output = run->stdout_text();
  for (std::string_view raw : state_lines(output)) {
    const std::string_view line = base::trim_unicode_whitespace(raw);
    // The last colon comes before the port even in an IPv6 line: "[::]:49153" gives 49153. A line
    // without a colon, or with a number too large for 16 bits such as 70000, is passed over, and
    // the first line that parses wins.
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = base::parse_int<std::uint16_t>(base::trim_unicode_whitespace(line.substr(colon + 1)))) return *port;
  }
  return std::unexpected(DriverFailure("could not parse published port from docker port output: " + output));
}

std::expected<std::optional<ContainerState>, DriverFailure> container_state(std::string_view container_id) {
  auto run = run_docker({"inspect", "--format", std::string(kContainerStateTemplate), std::string(container_id)});
  if (!run) return std::unexpected(start_failure("failed to inspect docker container", run.error()));
  if (!run->status.success()) {
    if (is_gone(run->stderr_text())) return std::optional<ContainerState>();
    return std::unexpected(DriverFailure("docker inspect failed: " + run->trimmed_stderr()));
  }
  const std::string output = run->stdout_text();
  const auto lines = state_lines(output);
  ContainerState state;
  // Index 0 exists even for empty output, because state_lines gives at least one line.
  state.status = std::string(base::trim_unicode_whitespace(lines[0]));
  if (state.status.empty()) return std::unexpected(DriverFailure("docker inspect did not report container status"));
  if (lines.size() > 1) {
    const std::string_view code = base::trim_unicode_whitespace(lines[1]);
    // A blank code line leaves exit_code absent and is not a failure.
    if (!code.empty()) {
      auto parsed = base::parse_int<std::int32_t>(code);
      if (!parsed) {
        return std::unexpected(DriverFailure("docker inspect reported invalid container exit code")
                                   .caused_by(std::string(parsed.error().message())));
      }
      state.exit_code = *parsed;
    }
  }
  // The error may hold line feeds of its own, so the third line and those after it are joined
  // again. From "dead\n-1\na\nb\n" the join is "a\nb\n", trimmed to "a\nb".
  std::string error;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) error += '\n';
    error += lines[i];
  }
  state.error = std::string(base::trim_unicode_whitespace(error));
  return std::optional<ContainerState>(std::move(state));
}

std::string container_state_line(const ContainerState& state) {
  std::string line = "container state: status=" + state.status +
                     ", exit_code=" + (state.exit_code ? std::to_string(*state.exit_code) : std::string("unknown"));
  // A state built elsewhere may hold an untrimmed error, so blank is tested here and not just
  // empty.
  if (!base::trim_unicode_whitespace(state.error).empty()) line += ", error=" + state.error;
  return line;
}

std::optional<std::string> stopped_container_summary(std::string_view container_id) {
  auto state = container_state(container_id);
  // The failure test must come first, since the second one reads the value.
  if (!state || !*state) return std::nullopt;
  if ((*state)->status != "exited" && (*state)->status != "dead") return std::nullopt;
  return container_state_line(**state);
}

}  // namespace tavrel::sandbox
