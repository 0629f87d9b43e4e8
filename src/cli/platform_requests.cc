#include "cli/platform_requests.h"

#include "cli/scalar_prefix.h"

#include <atomic>
#include <memory>

namespace tavrel::cli {

asio::awaitable<std::expected<HttpReply, std::string>> send_request(base::Runtime& rt, HttpClient& client,
                                                                   const HttpRequest& request) {
  // The job owns its copy of the request: it may outlive an abandoned caller.
  HttpRequest own = request;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  own.abandoned = abandoned;
  // A cancelled command (Ctrl+C in run_cli) must not wait for the transfer's
  // own time limit: the cancellation raises the flag the transfer watches.
  // The slot's handler stays until the blocking job completes.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    state.slot().assign([abandoned](asio::cancellation_type) { abandoned->store(true); });
  }
  auto job = [&client, own]() { return client.perform(own); };
  co_return co_await rt.run_blocking(job);
}

asio::awaitable<std::expected<HttpReply, std::string>> post_form(base::Runtime& rt, HttpClient& client,
                                                                const std::string& url, const FormPairs& pairs) {
  const HttpRequest request{url, std::nullopt, encode_form(pairs)};
  co_return co_await send_request(rt, client, request);
}

std::string response_error_text(std::string_view body) {
  auto decoded = decode_document<Body>(body);
  const std::string_view candidate =
      decoded && !decoded->error.message.empty() ? std::string_view(decoded->error.message) : body;
  return std::string(first_scalars(candidate, 300));
}

CliError failed_status_error(const HttpReply& reply, std::string_view what) {
  const std::string body = reply.body_error ? std::string() : base::decode_utf8_lossy(reply.body);
  return CliError::make(std::string(what) + " failed with HTTP " + http_status_text(reply.status) + ": " +
                        response_error_text(body));
}

}  // namespace tavrel::cli
