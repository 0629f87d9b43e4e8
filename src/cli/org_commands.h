// `tavrel org list` and `tavrel org switch`: the organisations the signed-in
// user belongs to, and making another one the profile's active one. Both
// refresh the session first; names and ids from the platform are shown with
// their control characters as U+FFFD.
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

asio::awaitable<std::expected<void, CliError>> org_list(base::Runtime& rt, ConfigStore& store,
                                                        const std::optional<std::string>& profile, OutputStream& out,
                                                        StreamStyle style);

// Refreshes asking for `id` (as typed) and succeeds only when the platform
// then reports exactly that organisation active; the new tokens stay stored
// either way.
asio::awaitable<std::expected<void, CliError>> org_switch(base::Runtime& rt, ConfigStore& store,
                                                          const std::string& id,
                                                          const std::optional<std::string>& profile,
                                                          OutputStream& out, StreamStyle style);

}  // namespace tavrel::cli
