// The session refresh: the stored refresh token of a profile traded for a
// new pair at the identity provider's token endpoint (the refresh_token
// grant), optionally asking for another active organisation.
//
// The new pair is stored before anything else can fail, and the profile's
// identity kept in step with the answer. Concurrent refreshes of any profile
// on this machine are serialised by RefreshLock, which is held from reading
// the stored refresh token (from the store, never from the command's cache)
// to storing the new pair.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/config_store.h"
#include "cli/form_encoding.h"
#include "cli/http_client.h"
#include "cli/sign_in_records.h"

namespace tavrel::cli {

// client_id, grant_type=refresh_token, refresh_token (as stored), then
// organization_id only when one is asked for.
FormPairs refresh_form(const std::string& client_id, const std::string& refresh_token,
                       const std::optional<std::string>& organization_id);

asio::awaitable<std::expected<AccountSession, CliError>> refresh_session(
    base::Runtime& rt, const std::optional<std::string>& organization_id, HttpClient& client, ConfigStore& store,
    const ResolvedProfile& login);

}  // namespace tavrel::cli
