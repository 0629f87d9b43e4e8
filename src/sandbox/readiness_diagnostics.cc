/*
 * Builds the text that explains why a sandbox container did not become ready.
 * readiness_diagnostics asks docker for the container's state and then for its logs, and joins
 * both with the failure message, the id, the name and an optional hint. A query that fails becomes
 * an "unavailable" line in the report and does not end it, so the original failure still reaches
 * the user. Long logs are shortened by log_tail.
 */
#include "sandbox/readiness_diagnostics.h"

#include "base/unicode_trim.h"
#include "base/utf8.h"
#include "sandbox/container_state.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {
namespace {

std::string state_line_of(std::string_view container_id) {
  // The result has two layers: the outer one is empty when the query failed, the inner one when
  // docker knows no such container. They must be tested in this order before the state is read.
  auto state = container_state(container_id);
  if (!state) return "container state: unavailable (" + state.error().message() + ")";
  if (!*state) return "container state: unavailable (container not found)";
  return container_state_line(**state);
}

std::string logs_line_of(std::string_view container_id) {
  auto logs = run_docker({"logs", std::string(container_id)});
  if (!logs) return "container logs: unavailable (failed to read docker logs)";
  // Logs are read whatever the exit status: a half-failed `docker logs`
  // still says something worth showing.
  std::string text = logs->stdout_text();
  const std::string err = logs->stderr_text();
  // The line feed is added even when stdout already ends in one, which leaves a blank line between
  // the two streams. With one stream empty nothing is added.
  if (!text.empty() && !err.empty()) text += '\n';
  text += err;
  // Trimming serves this test alone; logs with visible text are shown with their whitespace
  // intact.
  if (base::trim_unicode_whitespace(text).empty()) return "container logs: <empty>";
  // The limit applies to the joined text. Since stderr stands last, it is the end of stdout or its
  // beginning that gives way first.
  if (text.size() > kLogTailLimit) {
    return "container logs:\n[truncated to last " + std::to_string(kLogTailLimit) + " bytes]\n" +
           std::string(log_tail(text, kLogTailLimit));
  }
  return "container logs:\n" + text;
}

}  // namespace

std::string_view log_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A cut inside a character moves forward, never back, so the limit holds. For the four bytes of
  // "aéb" and a limit of 2, start is 2, the second byte of "é"; it moves to 3 and the result is
  // "b".
  std::size_t start = text.size() - limit;
  while (start < text.size() && base::is_utf8_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

DriverFailure readiness_diagnostics(std::string_view container_id, std::string_view container_name,
                                    std::string_view failure_message, const std::optional<std::string>& hint) {
  // The state is read before the logs, each in its own statement: the
  // operands of one expression could be evaluated in either order.
  const std::string state_line = state_line_of(container_id);
  const std::string logs_line = logs_line_of(container_id);
  std::string report = "sandbox container did not become ready: " + std::string(failure_message) +
                       "\ncontainer id: " + std::string(container_id) + "\ncontainer name: " +
                       std::string(container_name) + "\n" + state_line + "\n" + logs_line;
  if (hint) report += "\nhint: " + *hint;
  return DriverFailure(std::move(report));
}

}  // namespace tavrel::sandbox
