// whoami: declared with the other profile commands in profile_commands.h.
#include <optional>
#include <utility>

#include "cli/account_identity.h"
#include "cli/cli_lines.h"
#include "cli/credential_store.h"
#include "cli/profile_commands.h"
#include "cli/session_refresh.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {

// Confirms the stored sign-in against the platform; `shown` becomes the
// identity to show.
asio::awaitable<std::expected<void, CliError>> confirm_sign_in(base::Runtime& rt, ConfigStore& store,
                                                               const ResolvedProfile& resolved,
                                                               std::optional<Identity>& shown) {
  // A profile without a platform ends here, before any credentials are read or a client is built.
  if (!resolved.platform_url) {
    co_return std::unexpected(CliError::make("profile " + resolved.name + " has no configured platform"));
  }
  // The job captures by reference and runs through run_blocking. What it refers to lives in this
  // coroutine or its caller, both suspended until the job is done.
  auto load_job = [&store, &resolved] { return load_credentials(store, resolved.name); };
  auto loaded = co_await rt.run_blocking(load_job);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The credentials are read again after whoami looked at the state, so the two reads can
  // disagree. An error here becomes the text of the Session row.
  auto credentials = not_signed_in_error(std::move(*loaded), resolved);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  const std::string& platform = *resolved.platform_url;
  const std::optional<std::string> stored_token = credentials->access_token;
  auto fetched = co_await fetch_identity(rt, *client, platform, stored_token, shown);
  if (!fetched) {
    // Whatever the reason (an expired token is the usual one), one refresh
    // and a second try; the first error is dropped.
    const std::optional<std::string> no_organization;
    auto session = co_await refresh_session(rt, no_organization, *client, store, resolved);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Replaced before the second fetch, so that call gets the refreshed session's identity
    // together with its token, not the one the first attempt started from.
    shown = session->identity;
    const std::optional<std::string> fresh_token = session->credentials.access_token;
    fetched = co_await fetch_identity(rt, *client, platform, fresh_token, shown);
    // There is no third try: this second error is the one the user sees.
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  // The job moves the fetched value out, so it can run only once and nothing may read `fetched`
  // afterwards. A failed sync also counts as an unconfirmed sign-in, although the platform did
  // answer.
  auto sync_job = [&store, &resolved, &shown, &fetched] {
    return sync_identity(store, resolved.name, shown, std::move(*fetched));
  };
  co_return co_await rt.run_blocking(sync_job);
}

}  // namespace

// Reads the sign-in state, confirms it with the platform only when signed in, then prints the
// rows. A failed confirmation is not an error of the command: it becomes a Session row and exit
// code 1. Only a failed state read or failed output is returned as an error.
asio::awaitable<std::expected<int, CliError>> whoami(base::Runtime& rt, ConfigStore& store,
                                                     const std::optional<std::string>& profile, OutputStream& out,
                                                     StreamStyle style) {
  const ResolvedProfile resolved = resolve_profile(store, profile);
  auto state_job = [&store, &resolved] { return profile_sign_in_state(store, resolved.name); };
  auto state = co_await rt.run_blocking(state_job);
  if (!state) co_return std::unexpected(std::move(state.error()));

  // Starts as the identity stored in the profile, so there is something to show even when the
  // platform can't be reached.
  std::optional<Identity> shown = resolved.identity;
  // Empty means no confirmation was tried, which is different from one that failed: only a tried
  // one gets a Session row.
  std::optional<std::expected<void, CliError>> confirmation;
  if (*state == SignInState::SignedIn) confirmation = co_await confirm_sign_in(rt, store, resolved, shown);

  // A plain lambda, so each row can return its first write error directly. The coroutine turns
  // that into its own error in one place.
  auto print = [&]() -> std::expected<void, CliError> {
    if (auto r = print_heading(out, style, "Authentication"); !r) return r;
    // The name comes from a hand-editable file: a TOML escape can hold any
    // control character.
    const std::string safe_name = terminal_safe_text(resolved.name);
    // Styling is added after terminal_safe_text has run, so the filter sees only the name and not
    // the paint codes.
    const std::string name = resolved.is_default ? safe_name + " " + paint_dim(style, "(default)") : safe_name;
    if (auto r = print_row(out, style, "Profile", name); !r) return r;
    const std::string platform = terminal_safe_text(resolved.platform_url.value_or("not configured"));
    if (auto r = print_row(out, style, "Platform", platform); !r) return r;
    if (auto r = print_row(out, style, "Status", sign_in_state_label(style, *state)); !r) return r;
    // A signed-out profile may still hold a stored identity, so the state is checked too. Empty
    // email and user id rows are left out, while the organization row is printed whatever its
    // value.
    if (*state == SignInState::SignedIn && shown) {
      if (!shown->email.empty()) {
        if (auto r = print_row(out, style, "Account", terminal_safe_text(shown->email)); !r) return r;
      }
      if (!shown->user_id.empty()) {
        if (auto r = print_row(out, style, "User", terminal_safe_text(shown->user_id)); !r) return r;
      }
      if (auto r = print_row(out, style, "Organization", terminal_safe_text(shown->organization_id)); !r) return r;
    }
    if (confirmation) {
      // The inner test asks whether the confirmation succeeded. The error text can carry words
      // from outside this program, so it is filtered before painting.
      const std::string session =
          *confirmation ? paint_green(style, "\u2713 verified")
                        : paint_yellow(style, "not verified \u2014 " + terminal_safe_text(confirmation->error().display()));
      if (auto r = print_row(out, style, "Session", session); !r) return r;
    }
    if (*state != SignInState::SignedIn) {
      return write_text(out, "\n  Run " + paint_bold(style, terminal_safe_text(login_command_hint(resolved))) + " to sign in.\n");
    }
    return {};
  };
  if (auto printed = print(); !printed) co_return std::unexpected(std::move(printed.error()));
  // Zero needs a confirmation that was tried and succeeded. Signed out gives 1, and so does a
  // stored sign-in the platform did not confirm.
  co_return confirmation && *confirmation ? 0 : 1;
}

}  // namespace tavrel::cli
