// The sign-in configuration a platform advertises, the identity it reports
// for an access token, and keeping a profile's stored identity in step with
// it.
//
// The two reads run as coroutines over the command's HTTP client; the other
// operations are plain and touch only the ConfigStore (sync_identity writes
// config.toml, so callers run it on the blocking pool).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/config_store.h"
#include "cli/credentials.h"
#include "cli/http_client.h"
#include "cli/identity.h"

namespace tavrel::cli {

struct SignInConfig {
  std::string client_id;
  std::string device_authorization_endpoint;
  std::string token_endpoint;
};

// GET {platform_url}/v1/info without a token; both advertised endpoints must
// be https, or http to this machine (the device authorization endpoint is
// judged first). The values come back exactly as advertised.
asio::awaitable<std::expected<SignInConfig, CliError>> fetch_sign_in_config(base::Runtime& rt, HttpClient& client,
                                                                            const std::string& platform_url);

// GET {platform_url}/v1/me with the token as bearer: the subject's id, the
// organisation's id (its providerId when the id is absent) and name, and
// the e-mail and names of `previous` (empty without one).
asio::awaitable<std::expected<Identity, CliError>> fetch_identity(base::Runtime& rt, HttpClient& client,
                                                                  const std::string& platform_url,
                                                                  const std::optional<std::string>& access_token,
                                                                  const std::optional<Identity>& previous);

// True when `stored` is absent or differs from `fetched` in any of the six
// texts, byte for byte.
bool identity_ne(const std::optional<Identity>& stored, const Identity& fetched);

Identity clone_identity(const Identity& identity);

// Puts `fetched` in `slot`, first saving it for `profile` when it differs
// from what the slot held. A failed save is returned and leaves the slot and
// the file as they were.
std::expected<void, CliError> sync_identity(ConfigStore& store, const std::string& profile,
                                            std::optional<Identity>& slot, Identity fetched);

// The credentials, or "profile {} is not signed in; run `{hint}`".
std::expected<Credentials, CliError> not_signed_in_error(std::optional<Credentials> credentials,
                                                         const ResolvedProfile& profile);

}  // namespace tavrel::cli
