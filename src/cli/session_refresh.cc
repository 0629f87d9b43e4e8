/*
 * Carries out a refresh in a fixed order: take the lock, read the stored token, post it, store the
 * new pair, release the lock, then bring the identity up to date. File and lock work goes through
 * run_blocking, while the requests are awaited directly. An early return drops the lock through
 * its destructor.
 */
#include "cli/session_refresh.h"

#include <utility>

#include "base/unicode_trim.h"
#include "cli/account_identity.h"
#include "cli/credential_store.h"
#include "cli/http_status_text.h"
#include "cli/platform_records.h"
#include "cli/platform_requests.h"
#include "cli/refresh_lock.h"

namespace tavrel::cli {

namespace {

using Refreshed = std::expected<AccountSession, CliError>;

// The answer of the token endpoint as a session, or the refresh's error.
Refreshed session_from_refresh_reply(const HttpReply& reply, const ResolvedProfile& login) {
  // A body that broke off is reported as such before the status is looked at, since neither branch
  // below could decode it reliably.
  if (reply.body_error) return std::unexpected(CliError::with_context("reading session refresh response", *reply.body_error));
  if (reply.status >= 200 && reply.status <= 299) {
    auto tokens = decode_document<TokenResponse>(reply.body);
    if (!tokens) {
      return std::unexpected(CliError::with_context("parsing session refresh response", tokens.error().display()));
    }
    return session_from_token_response(std::move(*tokens));
  }
  // Outside 2xx the body should be a denial. If it does not decode, as with a proxy's HTML page
  // for a 502, the message gives the HTTP status and no advice to log in, because the token itself
  // was not refused.
  auto denial = decode_document<TokenDenial>(reply.body);
  if (!denial) {
    return std::unexpected(CliError::with_context(
        "session refresh returned HTTP " + http_status_text(reply.status) + " with an invalid response",
        denial.error().display()));
  }
  return std::unexpected(CliError::make("session refresh was rejected: " + token_denial_message(*denial) + "; run `" +
                                        login_command_hint(login) + "`"));
}

}  // namespace

FormPairs refresh_form(const std::string& client_id, const std::string& refresh_token,
                       const std::optional<std::string>& organization_id) {
  FormPairs form{{"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  if (organization_id) form.emplace_back("organization_id", *organization_id);
  return form;
}

asio::awaitable<std::expected<AccountSession, CliError>> refresh_session(
    base::Runtime& rt, const std::optional<std::string>& organization_id, HttpClient& client, ConfigStore& store,
    const ResolvedProfile& login) {
  if (!login.platform_url) {
    co_return std::unexpected(CliError::make("profile " + login.name + " has no configured platform"));
  }
  // One lock file beside the credentials serves every profile in that directory, so refreshes of
  // different profiles also wait for each other.
  const std::filesystem::path lock_path = store.credentials_path.parent_path() / "refresh.lock";
  auto lock_job = [&lock_path] { return RefreshLock::acquire(lock_path); };
  // A data directory where the lock file cannot be made (read-only, say)
  // still refreshes, only without the protection against a parallel one.
  std::expected<RefreshLock, std::string> lock = co_await rt.run_blocking(lock_job);

  auto load_job = [&store, &login] {
    // Another process may have stored a new pair while this one waited for the lock. A cached copy
    // would still hold the token that process has already spent.
    store.credential_cache.erase(login.name);
    return load_credentials(store, login.name);
  };
  auto loaded = co_await rt.run_blocking(load_job);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto credentials = not_signed_in_error(std::move(*loaded), login);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // Trimming is for this test only; the form below sends the token exactly as stored.
  if (base::trim_unicode_whitespace(credentials->refresh_token).empty()) {
    co_return std::unexpected(CliError::make("profile " + login.name + " has no refresh token; run `" +
                                             login_command_hint(login) + "`"));
  }

  auto config = co_await fetch_sign_in_config(rt, client, *login.platform_url);
  if (!config) co_return std::unexpected(std::move(config.error()));
  const FormPairs form = refresh_form(config->client_id, credentials->refresh_token, organization_id);
  auto reply = co_await post_form(rt, client, config->token_endpoint, form);
  if (!reply) co_return std::unexpected(CliError::with_context("refreshing session", std::move(reply.error())));
  auto session = session_from_refresh_reply(*reply, login);
  // Nothing has been stored at this point, so a refused or unreadable answer leaves the old pair
  // in place.
  if (!session) co_return std::unexpected(std::move(session.error()));

  // An answer may name the organisation by id alone. For the same id the known name is carried
  // over; otherwise the identity would compare as changed, and the save below would erase the
  // name.
  if (session->identity && session->identity->organization_name.empty() && login.identity &&
      session->identity->organization_id == login.identity->organization_id) {
    session->identity->organization_name = login.identity->organization_name;
  }
  auto store_job = [&store, &login, &session] {
    return store_refreshed_credentials(store, login.name, session->credentials);
  };
  auto stored = co_await rt.run_blocking(store_job);
  // Released whether or not the store succeeded, and before the identity is saved, which the lock
  // does not cover. `lock` holds an error when acquiring failed, hence the test.
  if (lock) lock->release();
  if (!stored) co_return std::unexpected(std::move(stored.error()).context("saving refreshed credentials"));

  if (!session->identity) {
    // Saving is skipped when the identity is unchanged, so an ordinary refresh does not rewrite
    // the config.
    session->identity = login.identity;
  } else if (identity_ne(login.identity, *session->identity)) {
    auto save_job = [&store, &login, &session] {
      return save_identity(store, login.name, clone_identity(*session->identity));
    };
    auto saved = co_await rt.run_blocking(save_job);
    // The caller gets an error here, but the new tokens are already stored and the next command
    // can use them.
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return std::move(*session);
}

}  // namespace tavrel::cli
