// HttpServer: the viewer page's small blocking HTTP/1.1 server on 127.0.0.1.
//
// It takes one connection at a time on the thread that asks for the next
// request: the request line and headers are read up to kRequestHeadLimit
// bytes within kRequestReadLimit per connection, so one silent or endless
// client cannot stall the page for longer than that. The target is handed
// on exactly as received (no decoding), whatever the method; a body is not
// read. Every answer carries Content-Length and Connection: close.
//
// `unblock` may be called from any thread: it wakes the waiting thread
// through a pipe polled together with the listening socket, and from then
// on `next_request` returns nothing. The sockets close when the last handle
// (shared_ptr) goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::viewer {

inline constexpr std::size_t kRequestHeadLimit = 16 * 1024;
inline constexpr std::chrono::seconds kRequestReadLimit{5};

// One request whose answer is still owed; closing it without an answer
// just drops the connection.
class HttpRequest {
 public:
  HttpRequest(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
  HttpRequest(HttpRequest&& other) noexcept : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)) {}
  HttpRequest& operator=(HttpRequest&&) = delete;
  HttpRequest(const HttpRequest&) = delete;
  ~HttpRequest();

  // The text after the method in the request line, as received.
  const std::string& target() const { return target_; }

  // Sends the answer and closes the connection; a client that has gone is
  // ignored.
  void respond(int status, std::string_view content_type, std::string_view body);

 private:
  int fd_;
  std::string target_;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Fails with the system's
  // text of the step that failed.
  static std::expected<std::shared_ptr<HttpServer>, std::string> listen(std::uint16_t port);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Waits for the next complete request; nothing once unblocked or when
  // the listening socket fails. Connections that send no complete request
  // head in time, or too large a one, are dropped (a request line that does
  // not parse gets 400 first) and the wait goes on.
  std::optional<HttpRequest> next_request();

  void unblock();

 private:
  HttpServer(int listen_fd, int wake_read, int wake_write, std::uint16_t port)
      : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), port_(port) {}

  // The request head of a fresh connection, or nothing (dropped, or woken).
  std::optional<std::string> read_head(int fd, bool& woken);

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::uint16_t port_;
};

}  // namespace tavrel::viewer
