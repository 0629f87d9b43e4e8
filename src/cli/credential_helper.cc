/*
 * Serves one credential-helper request: the input is read whole in a blocking job, then the
 * operation name picks the branch. A get goes from address to profile to refreshed session to JSON
 * answer, while list needs nothing but the loaded config. Failures leave by two routes: a get that
 * finds no profile or cannot refresh prints its reason on the output and yields status 1, whereas
 * bad input, an unknown operation or a failed write goes back to the caller as a CliError.
 */
#include "cli/credential_helper.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "base/json_writer.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"
#include "cli/docker_config.h"
#include "cli/http_client.h"
#include "cli/session_refresh.h"

namespace tavrel::cli {

namespace {

// Docker recognises a missing entry by this exact text in the helper's output, so the wording must
// stay as it is.
constexpr std::string_view kNotFound = "credentials not found in native keychain";

// The whole input as UTF-8 text, at most the limit.
std::expected<std::string, std::string> read_input(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::system_category().message(errno));
    if (n == 0) break;
    // Tested before appending, so `text` never grows past the limit: exactly 1048576 bytes pass,
    // one more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kCredentialHelperInputLimit) {
      return std::unexpected("input longer than " + std::to_string(kCredentialHelperInputLimit) + " bytes");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once over the whole text, because a multi-byte character may be split between two
  // reads of the buffer.
  if (auto valid = base::validate_utf8(text); !valid) return std::unexpected(valid.error().message());
  return text;
}

asio::awaitable<std::expected<int, CliError>> answer_get(base::Runtime& rt, ConfigStore& store,
                                                         const std::string& input, OutputStream& out) {
  const std::string server_url(base::trim_unicode_whitespace(input));
  const auto profile = profile_for_registry_host(store, normalize_registry_host(server_url));
  if (!profile) {
    if (auto r = write_text(out, std::string(kNotFound) + "\n"); !r) co_return std::unexpected(std::move(r.error()));
    co_return 1;
  }
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::optional<std::string> no_organization;
  auto session = co_await refresh_session(rt, no_organization, *client, store, *profile);
  if (!session) {
    // Docker shows what the helper printed: the refresh's whole chain.
    if (auto r = write_text(out, session.error().display() + "\n"); !r) co_return std::unexpected(std::move(r.error()));
    co_return 1;
  }
  std::string answer;
  const CredentialResponse response{server_url, credential_username(session->identity),
                                    session->credentials.access_token};
  if (auto r = write_credential_response(response, answer); !r) {
    co_return std::unexpected(std::move(r.error()).context("serializing credential response"));
  }
  if (auto r = write_text(out, answer + "\n"); !r) co_return std::unexpected(std::move(r.error()));
  co_return 0;
}

}  // namespace

std::string credential_username(const std::optional<Identity>& identity) {
  if (identity && !identity->user_id.empty()) return identity->user_id;
  return std::string(kCredentialHelperName);
}

std::expected<void, CliError> write_credential_response(const CredentialResponse& response, std::string& buffer) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("ServerURL");
  writer.string(response.server_url);
  writer.key("Username");
  writer.string(response.username);
  writer.key("Secret");
  writer.string(response.secret);
  writer.end_object();
  buffer += writer.text();
  return {};
}

// Hosts are listed as the config spells them, without normalization, so two spellings of one host
// give two entries. Profiles without a registry host are left out.
std::expected<int, CliError> credential_helper_list(const ConfigStore& store, OutputStream& out) {
  std::map<std::string, std::string> hosts;
  for (const auto& [name, profile] : store.config.profiles) {
    if (profile.registry_host) hosts.insert_or_assign(*profile.registry_host, credential_username(profile.identity));
  }
  base::JsonWriter writer;
  writer.begin_object();
  for (const auto& [host, user] : hosts) {
    writer.key(host);
    writer.string(user);
  }
  writer.end_object();
  if (auto r = write_text(out, writer.text() + "\n"); !r) return std::unexpected(std::move(r.error()));
  return 0;
}

CliError unknown_helper_operation(std::string_view operation) {
  return CliError::make("unknown credential-helper operation " + std::string(operation));
}

asio::awaitable<std::expected<int, CliError>> credential_helper(base::Runtime& rt, ConfigStore& store,
                                                                const std::string& operation, OutputStream& out,
                                                                int input_fd) {
  // The read can block until the sender closes its end, so it runs through run_blocking and not on
  // the coroutine's own thread of work. The job is a named local, which keeps it alive in the
  // coroutine frame across the co_await.
  auto read_job = [input_fd] { return read_input(input_fd); };
  auto input = co_await rt.run_blocking(read_job);
  if (!input) co_return std::unexpected(CliError::with_context("reading credential-helper input", input.error()));
  // Names are compared exactly, so "GET" falls through to the unknown-operation error.
  if (operation == "get") co_return co_await answer_get(rt, store, *input, out);
  if (operation == "list") co_return credential_helper_list(store, out);
  if (operation == "store" || operation == "erase") co_return 0;
  co_return std::unexpected(unknown_helper_operation(operation));
}

}  // namespace tavrel::cli
