// `tavrel registry login`: asks the platform for the registry host and push
// targets of the signed-in organisation, remembers the host in the profile
// and enters the credential helper for it in Docker's config.json.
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

// A host that normalises to the empty text is refused ("the platform
// reported no registry host") before anything is saved or written.
asio::awaitable<std::expected<void, CliError>> registry_login(base::Runtime& rt, ConfigStore& store,
                                                              const std::optional<std::string>& profile,
                                                              OutputStream& out, StreamStyle style);

}  // namespace tavrel::cli
