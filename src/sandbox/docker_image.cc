/*
 * Asks `docker image inspect` for an image's id, keeping a failed start apart from a run that
 * found nothing.
 */
#include "sandbox/docker_image.h"

#include "base/unicode_trim.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {

std::expected<std::optional<std::string>, DriverFailure> inspect_image_id(std::string_view reference) {
  auto run = run_docker({"image", "inspect", "--format", "{{.Id}}", std::string(reference)});
  if (!run) return std::unexpected(start_failure("failed to inspect docker image id", run.error()));
  if (!run->status.success()) return std::optional<std::string>();
  // Docker ends the id with a line feed, which must go before ids are compared.
  return std::optional<std::string>(std::string(base::trim_unicode_whitespace(run->stdout_text())));
}

}  // namespace tavrel::sandbox
