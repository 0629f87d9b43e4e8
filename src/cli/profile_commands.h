// The commands that show and manage named profiles: whoami, logout and
// profile list/use/remove.
//
// Each takes the loaded ConfigStore and writes to standard output with its
// style; store work (files, the credential store) runs on the blocking pool.
// Only whoami talks to the network, and only for a signed-in profile.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/config_store.h"
#include "cli/output_stream.h"
#include "cli/stream_style.h"

namespace tavrel::cli {

// The selected profile, its platform and sign-in state, confirmed against
// the platform when signed in (refreshing the session once when the stored
// access token is refused). Status 0 only for a confirmed sign-in; a failed
// confirmation shows in the Session row and is not an error.
asio::awaitable<std::expected<int, CliError>> whoami(base::Runtime& rt, ConfigStore& store,
                                                     const std::optional<std::string>& profile, OutputStream& out,
                                                     StreamStyle style);

// Deletes the selected profile's stored tokens; the profile entry stays.
asio::awaitable<std::expected<void, CliError>> logout(base::Runtime& rt, ConfigStore& store,
                                                      const std::optional<std::string>& profile, OutputStream& out,
                                                      StreamStyle style);

// The table of profiles, written in one piece.
asio::awaitable<std::expected<void, CliError>> render_profiles(base::Runtime& rt, ConfigStore& store,
                                                               OutputStream& out, StreamStyle style);

asio::awaitable<std::expected<void, CliError>> profile_use(base::Runtime& rt, ConfigStore& store,
                                                           const std::string& name, OutputStream& out,
                                                           StreamStyle style);

// Deletes the profile's tokens, then its entry; "no profile named {}" when
// neither existed.
asio::awaitable<std::expected<void, CliError>> profile_remove(base::Runtime& rt, ConfigStore& store,
                                                              const std::string& name, OutputStream& out,
                                                              StreamStyle style);

}  // namespace tavrel::cli
