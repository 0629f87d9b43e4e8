// HttpServer: the viewer page's small HTTP/1.1 server on 127.0.0.1.
//
// One thread runs `serve`, an event loop over non-blocking sockets: every
// connection is read and written as far as it goes without waiting, so a
// client that sends nothing, sends slowly or reads slowly holds only its own
// connection. Each connection has a deadline: its request head (request
// line and headers, at most kRequestHeadLimit bytes) must arrive within
// `head_read` of the accept, and its whole answer must be taken within
// `answer_write` once the request is in; a connection past its deadline is
// dropped. At most `max_connections` are open at once: one more closes the
// open connection whose deadline is nearest. Complete requests are answered
// one at a time, in the order they completed, by the handler on the serving
// thread. The target is handed on exactly as received (no decoding),
// whatever the method; a request body is not read but drained for a moment
// after the answer, so closing does not reset the connection under it.
// Every answer carries Content-Length and Connection: close.
//
// Threads: `serve` on one thread; `unblock` from any thread. The listening
// socket closes with the server object, which its owner destroys only after
// `serve` has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "viewer/http_response.h"

namespace tavrel::viewer {

inline constexpr std::size_t kRequestHeadLimit = 16 * 1024;

struct HttpServerLimits {
  std::chrono::milliseconds head_read{5'000};
  std::chrono::milliseconds answer_write{10'000};
  std::size_t max_connections = 32;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(std::string_view target)>;

  // Listens on 127.0.0.1:`port` (0: a free port). Fails with the system's
  // text of the step that failed.
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(std::uint16_t port,
                                                                        HttpServerLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listening socket.
  ~HttpServer();

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Serves until `unblock` (or until the listening socket fails), then
  // closes every connection, answered or not, and returns. A request line
  // that does not parse is answered 400 without reaching `handler`.
  void serve(const Handler& handler);

  // Makes `serve` return soon, and return at once if it has not started:
  // the wake-up pipe stays readable.
  void unblock();

 private:
  HttpServer(int listen_fd, int wake_read, int wake_write, std::uint16_t port, HttpServerLimits limits)
      : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), port_(port), limits_(limits) {}

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::uint16_t port_;
  HttpServerLimits limits_;
};

}  // namespace tavrel::viewer
