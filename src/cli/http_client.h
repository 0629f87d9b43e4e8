// HttpClient: the one HTTP client an account command builds and uses for
// every request it makes, over a libcurl easy handle.
//
// Settings: a connect timeout and a whole-request timeout (10 s and 30 s
// unless a test shortens them), server certificates verified against the
// system's trust store through OpenSSL's default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR are honoured), and libcurl's defaults for
// everything else: no redirects followed, no user agent, its own proxy rules
// and connection reuse.
//
// `perform` blocks the calling thread for the whole transfer; coroutines go
// through `send_request` (platform_requests.h), which runs it on the blocking
// pool. One client serves one command's requests one after another; it is not
// shared between threads at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_error.h"

namespace tavrel::cli {

// No answer of the platform or the identity provider comes near this; a
// reply body that grows past it ends the transfer (4 MiB).
inline constexpr std::size_t kReplyBodyLimit = std::size_t{4} << 20;

// The status line and every header line of a reply together, 1xx replies
// included; real ones hold a few hundred bytes (64 KiB).
inline constexpr std::size_t kReplyHeaderLimit = std::size_t{64} << 10;

struct HttpTimings {
  std::chrono::milliseconds connect{10'000};
  // From the start of the request until the reply's body has been read.
  std::chrono::milliseconds whole_request{30'000};
};

struct HttpRequest {
  std::string url;
  // Sent as "Authorization: Bearer {token}" when present.
  std::optional<std::string> bearer_token;
  // An application/x-www-form-urlencoded body makes the request a POST;
  // without one it is a GET.
  std::optional<std::string> form_body;
  // Once set, the transfer ends within about a second with "the transfer was
  // abandoned": the command waiting for it was cancelled (Ctrl+C).
  std::shared_ptr<const std::atomic<bool>> abandoned = nullptr;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // Set when the status line and all headers came but reading the body failed
  // (libcurl's error text, or "the reply from {url} exceeds the
  // {kReplyBodyLimit}-byte limit"); `body` then holds what arrived (nothing
  // for a body over the limit).
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  ~HttpClient();

  // One blocking transfer. Fails with libcurl's error text when no reply came
  // (bad URL, name resolution, connection, TLS or certificate failure, a time
  // limit passed before the headers were complete), or with "the reply
  // headers from {url} exceed the {kReplyHeaderLimit}-byte limit". Error
  // texts never hold the bearer token.
  std::expected<HttpReply, std::string> perform(const HttpRequest& request);

 private:
  friend std::expected<HttpClient, CliError> build_http_client(HttpTimings timings);
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Initialises libcurl once per process, then creates the client; a failure
// reads "building HTTP client: {libcurl's error}".
std::expected<HttpClient, CliError> build_http_client(HttpTimings timings = {});

}  // namespace tavrel::cli
