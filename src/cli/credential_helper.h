// The Docker credential-helper protocol as `tavrel registry
// credential-helper OPERATION` answers it: the request on standard input,
// the answer on standard output, the result in the exit status.
//
// get refreshes the session of the profile registered for the host and
// hands Docker the new access token; list names the registered hosts; store
// and erase accept the request and ignore it. Answers meant for Docker are
// written byte for byte; the tokens go nowhere else.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/config_store.h"
#include "cli/identity.h"
#include "cli/output_stream.h"

namespace tavrel::cli {

// Docker sends a server address or one credential record; anything longer
// is refused rather than held in memory.
inline constexpr std::size_t kCredentialHelperInputLimit = 1 << 20;

struct CredentialResponse {
  std::string server_url;
  std::string username;
  std::string secret;
};

// The identity's user id when there is a non-empty one, else "tavrel".
std::string credential_username(const std::optional<Identity>& identity);

// {"ServerURL":…,"Username":…,"Secret":…} appended to `buffer`.
std::expected<void, CliError> write_credential_response(const CredentialResponse& response, std::string& buffer);

// The compact object of registered hosts (ascending) to user names, the
// last profile in name order winning a shared host, and a line feed.
std::expected<int, CliError> credential_helper_list(const ConfigStore& store, OutputStream& out);

CliError unknown_helper_operation(std::string_view operation);

// Reads `input_fd` to its end first, whatever the operation; then answers.
asio::awaitable<std::expected<int, CliError>> credential_helper(base::Runtime& rt, ConfigStore& store,
                                                                const std::string& operation, OutputStream& out,
                                                                int input_fd);

}  // namespace tavrel::cli
