/*
 * Fetches the sign-in settings and the account's identity from the platform, and keeps the stored
 * identity in step with what was fetched. Failures travel back as CliError values for the caller
 * to pass on. The fetches only return data; writing to the config store is left to sync_identity,
 * which takes a fetched identity and updates both the store and the caller's copy.
 */
#include "cli/account_identity.h"

#include <utility>

#include "cli/platform_records.h"
#include "cli/platform_requests.h"
#include "cli/platform_url.h"

namespace tavrel::cli {

// The parameters are references held across the request, so the caller must keep them alive until
// the awaitable finishes.
asio::awaitable<std::expected<SignInConfig, CliError>> fetch_sign_in_config(base::Runtime& rt, HttpClient& client,
                                                                            const std::string& platform_url) {
  const std::string url = platform_url + "/v1/info";
  const std::string what = "fetching sign-in configuration";
  // This request carries no access token; the settings it returns are the ones needed to sign in.
  const std::optional<std::string> no_token;
  auto info = co_await get_json<PlatformInfo>(rt, client, url, no_token, what);
  if (!info) co_return std::unexpected(std::move(info.error()));
  AuthConfig& auth = info->auth;
  // Both endpoints must pass before either is returned; the first failure ends the call.
  if (auto ok = require_https_endpoint(auth.device_authorization_endpoint, "device authorization endpoint"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = require_https_endpoint(auth.token_endpoint, "token endpoint"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  co_return SignInConfig{std::move(auth.cli.client_id), std::move(auth.device_authorization_endpoint),
                         std::move(auth.token_endpoint)};
}

asio::awaitable<std::expected<Identity, CliError>> fetch_identity(base::Runtime& rt, HttpClient& client,
                                                                  const std::string& platform_url,
                                                                  const std::optional<std::string>& access_token,
                                                                  const std::optional<Identity>& previous) {
  const std::string url = platform_url + "/v1/me";
  const std::string what = "fetching identity";
  auto me = co_await get_json<MeResponse>(rt, client, url, access_token, what);
  if (!me) co_return std::unexpected(std::move(me.error()));
  Identity identity;
  identity.user_id = std::move(me->subject.id);
  // Only the user id and organization are taken from the response, so email and names come from
  // the previous identity, or stay at their defaults without one.
  if (previous) {
    identity.email = previous->email;
    identity.first_name = previous->first_name;
    identity.last_name = previous->last_name;
  }
  // The previous organization is not carried over: a response without one leaves both organization
  // fields at their defaults.
  if (me->organization) {
    MeOrganization& org = *me->organization;
    // Prefers the organization's own id and falls back to provider_id when that is absent.
    identity.organization_id = org.id ? std::move(*org.id) : std::move(org.provider_id);
    identity.organization_name = std::move(org.name);
  }
  co_return identity;
}

// Nothing stored counts as different, so a first identity is always saved.
bool identity_ne(const std::optional<Identity>& stored, const Identity& fetched) {
  return !stored || *stored != fetched;
}

Identity clone_identity(const Identity& identity) { return identity; }

// Saves before updating `slot`. If the save fails, `slot` keeps its old value, so a later call
// with the same identity still sees a difference and tries again. An unchanged identity causes no
// write.
std::expected<void, CliError> sync_identity(ConfigStore& store, const std::string& profile,
                                            std::optional<Identity>& slot, Identity fetched) {
  if (identity_ne(slot, fetched)) {
    // Saves a copy because `fetched` is still needed for the move into `slot`.
    if (auto saved = save_identity(store, profile, clone_identity(fetched)); !saved) return saved;
  }
  slot = std::move(fetched);
  return {};
}

// Despite its name, this succeeds when credentials are present and hands them back; only their
// absence gives the error, with the login command for this profile.
std::expected<Credentials, CliError> not_signed_in_error(std::optional<Credentials> credentials,
                                                         const ResolvedProfile& profile) {
  if (credentials) return std::move(*credentials);
  return std::unexpected(
      CliError::make("profile " + profile.name + " is not signed in; run `" + login_command_hint(profile) + "`"));
}

}  // namespace tavrel::cli
