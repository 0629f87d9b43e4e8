/*
 * Runs the login as one chain in which each step needs the one before: resolve the profile,
 * refresh the session, fetch the registry info with the new token, then record the host. The first
 * error ends the command. The host goes into the profile and then into Docker's config within a
 * single blocking job, and the summary is written after both have succeeded.
 */
#include "cli/registry_login.h"

#include <utility>

#include "cli/cli_lines.h"
#include "cli/docker_config.h"
#include "cli/platform_records.h"
#include "cli/platform_requests.h"
#include "cli/session_refresh.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {

std::expected<void, CliError> progress(OutputStream& out, StreamStyle style, std::string_view text) {
  // The flush after this write makes the line visible before the network call that follows it,
  // which may take a while.
  if (auto r = write_text(out, paint_dim(style, "\u25cc") + " " + std::string(text) + "\n"); !r) return r;
  return flush_stream(out);
}

std::string registered_lines(const std::string& host, const std::filesystem::path& path,
                             const std::vector<std::string>& namespaces, StreamStyle style) {
  // The host and the namespaces come from the platform's answer, so they pass through
  // terminal_safe_text before they are shown. The raw host is what gets stored.
  const std::string shown_host = terminal_safe_text(host);
  std::string text = paint_check(style, "Docker will authenticate to " + shown_host + " with the tavrel credential helper") +
                     "\n  " + paint_dim(style, "Registered in " + terminal_safe_text(path.string())) + "\n";
  // A missing helper is a warning and not an error: the entry is already in Docker's config by now
  // and works once the helper is installed.
  if (!helper_on_path()) {
    text += "  " +
            paint_yellow(style, "Warning: " + std::string(kCredentialHelperProgram) +
                                    " is not on PATH; docker cannot invoke it. Install it alongside the tavrel binary.") +
            "\n";
  }
  if (!namespaces.empty()) {
    text += "\n" + paint_bold(style, "Push targets") + "\n";
    for (const std::string& ns : namespaces) text += "  \u2022 " + shown_host + "/" + terminal_safe_text(ns) + "\n";
  }
  return text;
}

}  // namespace

asio::awaitable<std::expected<void, CliError>> registry_login(base::Runtime& rt, ConfigStore& store,
                                                              const std::optional<std::string>& profile,
                                                              OutputStream& out, StreamStyle style) {
  const ResolvedProfile resolved = resolve_profile(store, profile);
  // Checked ahead of the heading, so this failure leaves the output empty.
  if (!resolved.platform_url) {
    co_return std::unexpected(CliError::make("profile " + resolved.name + " has no configured platform; run `" +
                                             login_command_hint(resolved) + "`"));
  }
  const std::string& platform = *resolved.platform_url;
  if (auto r = print_heading(out, style, "Container registry"); !r) co_return r;
  if (auto r = print_row(out, style, "Profile", resolved.name); !r) co_return r;
  if (auto r = print_row(out, style, "Platform", platform); !r) co_return r;
  if (auto r = write_text(out, "\n"); !r) co_return r;
  if (auto r = progress(out, style, "Refreshing session\u2026"); !r) co_return r;

  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // With no organisation asked for, the refresh form carries no organization_id.
  const std::optional<std::string> no_organization;
  auto session = co_await refresh_session(rt, no_organization, *client, store, resolved);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (auto r = progress(out, style, "Looking up registry\u2026"); !r) co_return r;

  const std::string url = platform + "/v1/registry/info";
  // The token comes from the refresh just made, not from the pair that was stored when the command
  // started.
  const std::optional<std::string> token = session->credentials.access_token;
  const std::string what = "fetching registry info";
  auto info = co_await get_json<RegistryInfo>(rt, *client, url, token, what);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const std::string host = normalize_registry_host(info->host);
  // Docker would get a credHelpers entry under the empty name.
  if (host.empty()) co_return std::unexpected(CliError::make("the platform reported no registry host"));

  // The captures are references into this coroutine's frame, which stays alive because the job is
  // awaited below. The profile is saved first, so if the Docker step fails the profile still
  // remembers the host.
  auto register_job = [&store, &resolved, &host]() -> std::expected<std::filesystem::path, CliError> {
    if (auto saved = save_registry_host(store, resolved.name, host); !saved) return std::unexpected(saved.error());
    auto path = docker_config_path();
    if (!path) return path;
    if (auto installed = install_cred_helper(*path, host); !installed) return std::unexpected(installed.error());
    return path;
  };
  auto path = co_await rt.run_blocking(register_job);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return write_text(out, registered_lines(host, *path, info->namespaces, style));
}

}  // namespace tavrel::cli
