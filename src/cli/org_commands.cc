/*
 * Lists the user's organisations, or makes another one active, over one shared path: resolve the
 * profile, build an HTTP client, refresh the session, then query the platform with the access
 * token that refresh returned. A step that fails returns its error at once, and normal output
 * starts only after the platform's answers are in, so a failed request leaves the output empty.
 * Switching trusts what the platform reports afterwards rather than the success of the refresh,
 * and saves the identity before it prints the confirmation.
 */
#include "cli/org_commands.h"

#include <utility>

#include "cli/account_identity.h"
#include "cli/cli_lines.h"
#include "cli/platform_records.h"
#include "cli/platform_requests.h"
#include "cli/session_refresh.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {

// Inactive rows get a space in place of the dot, which keeps the names aligned. Platform text is
// cleaned before it is painted; the other way round, the cleaning would also replace the escape
// codes of the style. An empty list gives an empty string.
std::string membership_rows(const std::vector<MeMembership>& memberships, StreamStyle style) {
  std::string text;
  for (const MeMembership& m : memberships) {
    const std::string marker = m.active ? paint_green(style, "\u25cf") : std::string(" ");
    // An empty namespace means the organisation has no registry yet, and the row says so instead
    // of showing a bare "registry".
    const std::string cell = m.registry_namespace.empty()
                                 ? paint_dim(style, "not provisioned")
                                 : paint_dim(style, "registry " + terminal_safe_text(m.registry_namespace));
    text += "  " + marker + " " + paint_bold(style, terminal_safe_text(m.name)) + " " +
            terminal_safe_text(m.provider_id) + "  " + cell + "\n";
  }
  return text;
}

}  // namespace

asio::awaitable<std::expected<void, CliError>> org_list(base::Runtime& rt, ConfigStore& store,
                                                        const std::optional<std::string>& profile, OutputStream& out,
                                                        StreamStyle style) {
  const ResolvedProfile resolved = resolve_profile(store, profile);
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Left unset so that the refresh does not ask for a particular organisation.
  const std::optional<std::string> no_organization;
  auto session = co_await refresh_session(rt, no_organization, *client, store, resolved);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::string url = resolved.platform_url.value_or("") + "/v1/me/organizations";
  const std::optional<std::string> token = session->credentials.access_token;
  const std::string what = "listing organizations";
  auto list = co_await get_json<MeOrganizationsResponse>(rt, *client, url, token, what);
  if (!list) co_return std::unexpected(std::move(list.error()));
  if (auto r = print_heading(out, style, "Organizations"); !r) co_return r;
  co_return write_text(out, membership_rows(list->organizations, style) + "\n  Switch with " +
                                paint_bold(style, "tavrel org switch <org_id>") + ".\n");
}

asio::awaitable<std::expected<void, CliError>> org_switch(base::Runtime& rt, ConfigStore& store,
                                                          const std::string& id,
                                                          const std::optional<std::string>& profile,
                                                          OutputStream& out, StreamStyle style) {
  const ResolvedProfile resolved = resolve_profile(store, profile);
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::optional<std::string> wanted = id;
  auto session = co_await refresh_session(rt, wanted, *client, store, resolved);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::string platform = resolved.platform_url.value_or("");
  const std::optional<std::string> token = session->credentials.access_token;
  auto identity = co_await fetch_identity(rt, *client, platform, token, session->identity);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // The comparison is exact and case-sensitive: with org_1 active, a request for ORG_1 fails.
  // Returning here skips save_identity.
  if (identity->organization_id != id) {
    co_return std::unexpected(CliError::make("the platform kept " + identity->organization_id + " active; is " + id +
                                             " an organization you belong to?"));
  }
  // Copied now because the save job moves the identity away and the confirmation still needs the
  // name.
  const std::string name = identity->organization_name;
  // The captured references stay valid because this coroutine waits for the job and its locals
  // live on in the frame. The job moves `identity` out, so it may run only once.
  auto save_job = [&store, &resolved, &identity] { return save_identity(store, resolved.name, std::move(*identity)); };
  auto saved = co_await rt.run_blocking(save_job);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Gives "Beta (org_2)", or just "org_3" when the platform sent no name.
  const std::string uses = name.empty() ? id : name + " (" + id + ")";
  co_return write_text(out, paint_check(style, "Profile " + terminal_safe_text(resolved.name) + " now uses " + terminal_safe_text(uses)) +
                                "\n");
}

}  // namespace tavrel::cli
