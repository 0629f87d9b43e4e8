#include "cli/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

namespace tavrel::cli {

namespace {

constexpr std::string_view kBuildingHttpClient = "building HTTP client";

CURLcode curl_global_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// libcurl hands us OpenSSL's context before each handshake: trust what the
// system trusts, with OpenSSL's own environment overrides, rather than the
// bundle path compiled into libcurl.
CURLcode load_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Where a transfer's body goes, and whether it passed the cap.
struct BodySink {
  std::string* body;
  bool over_limit = false;
};

size_t append_reply_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > kReplyBodyLimit - sink->body->size()) {
    // A short count makes libcurl end the transfer; nothing more is held.
    sink->over_limit = true;
    sink->body->clear();
    sink->body->shrink_to_fit();
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// What the reply's header section held so far, and whether it ended.
struct HeaderSink {
  std::size_t bytes = 0;
  bool complete = false;  // the blank line after a final status's headers came
  bool over_limit = false;
};

// libcurl hands over each header line whole, the status line and the blank
// line that ends the section included, for 1xx replies as well.
size_t note_reply_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  const std::size_t n = size * count;
  if (n > kReplyHeaderLimit - sink->bytes) {
    sink->over_limit = true;
    return 0;  // a short count ends the transfer
  }
  sink->bytes += n;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->complete = false;
  } else if (line == "\r\n" || line == "\n") {
    sink->complete = true;
  }
  return n;
}

// libcurl asks at least once a second, and after every piece of data.
int abandon_when_asked(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool holds_header_breaking_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

struct HttpClient::State {
  CURL* handle = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  std::string error_text(CURLcode code) const {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, CliError> build_http_client(HttpTimings timings) {
  if (const CURLcode init = curl_global_init_once(); init != CURLE_OK) {
    return std::unexpected(CliError::with_context(std::string(kBuildingHttpClient), curl_easy_strerror(init)));
  }
  auto state = std::make_unique<HttpClient::State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) {
    return std::unexpected(
        CliError::with_context(std::string(kBuildingHttpClient), "could not create a libcurl handle"));
  }
  CURL* h = state->handle;
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, state->error_buffer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect.count()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.whole_request.count()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &load_default_verify_paths);
  if (rc != CURLE_OK) {
    return std::unexpected(CliError::with_context(std::string(kBuildingHttpClient), state->error_text(rc)));
  }
  return HttpClient(std::move(state));
}

std::expected<HttpReply, std::string> HttpClient::perform(const HttpRequest& request) {
  CURL* h = state_->handle;
  state_->error_buffer[0] = '\0';
  if (request.bearer_token && holds_header_breaking_byte(*request.bearer_token)) {
    // A line break would end the header and start another one of the peer's
    // choosing.
    return std::unexpected(std::string("the access token holds a line break or NUL byte"));
  }
  struct curl_slist* headers = nullptr;
  std::string authorization;
  if (request.bearer_token) {
    authorization = "Authorization: Bearer " + *request.bearer_token;
    headers = curl_slist_append(headers, authorization.c_str());
    if (headers == nullptr) return std::unexpected(std::string("out of memory"));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  HttpReply reply;
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (rc == CURLE_OK) {
    if (request.form_body) {
      rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form_body->size()));
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.form_body->c_str());
    } else {
      rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_reply_body);
  BodySink sink{&reply.body};
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  HeaderSink header_sink;
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &note_reply_header);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, &header_sink);
  if (rc == CURLE_OK && request.abandoned) {
    rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abandon_when_asked);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.abandoned.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The header list dies with this call; the handle must not keep pointing
  // at it (nor at the reply) for the next request.
  // libcurl holds a header line whole before handing it over, up to a cap
  // of its own (100 KiB), and ends a longer one with "Out of memory".
  const bool headers_too_long =
      header_sink.over_limit || (rc == CURLE_OUT_OF_MEMORY && !header_sink.complete);
  std::string failure = rc == CURLE_OK ? std::string()
                        : headers_too_long
                            ? "the reply headers from " + request.url + " exceed the " +
                                  std::to_string(kReplyHeaderLimit) + "-byte limit"
                        : sink.over_limit
                            ? "the reply from " + request.url + " exceeds the " + std::to_string(kReplyBodyLimit) +
                                  "-byte limit"
                            : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("the transfer was abandoned")
                                                              : state_->error_text(rc);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  if (rc != CURLE_OK) {
    // A status line alone is no reply yet: the headers must be complete.
    if (status < 200 || !header_sink.complete) return std::unexpected(std::move(failure));
    reply.body_error = std::move(failure);
  }
  reply.status = status;
  return reply;
}

}  // namespace tavrel::cli
