/*
 * Resolves a host and opens one TCP connection in a coroutine, raced against a deadline, and turns
 * the outcome into text. Lookup and connect errors go into a local error code, so an ordinary
 * failure comes back as a string, not as an exception. The resolver and socket live in the
 * coroutine's frame and close with it, however the probe ends.
 */
#include "wire/connect_probe.h"

#include <system_error>
#include <utility>

#include "base/timed.h"

namespace tavrel::wire {
namespace {

// The strings are taken by value so that the frame owns them across both suspensions.
asio::awaitable<std::string> probe_once(std::string host, std::string port) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::error_code error;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error.message();
  asio::ip::tcp::socket socket(executor);
  // Tries the resolved endpoints in turn and stops at the first that accepts, so with several
  // addresses the error is that of the last one tried.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error.message();
  co_return std::string("the connection was accepted, but the gRPC handshake did not complete");
}

}  // namespace

// The coroutine starts only when awaited, so the text behind both views must live until then.
asio::awaitable<std::optional<std::string>> tcp_connect_failure_reason(std::string_view host,
                                                                       std::string_view port,
                                                                       std::chrono::milliseconds budget) {
  // The resolver wants a bare address: "[::1]" (5 characters) becomes "::1" through substr(1, 3).
  // The size test keeps front() and back() off an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto probed = co_await base::with_timeout(probe_once(std::string(host), std::string(port)),
                                            std::chrono::steady_clock::now() + budget);
  if (!probed) co_return std::nullopt;
  co_return std::move(*probed);
}

}  // namespace tavrel::wire
