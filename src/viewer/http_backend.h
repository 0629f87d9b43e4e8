// The viewer's HTTP backend: the page's server and its serving thread.
//
// http_open listens on 127.0.0.1 and starts the thread "tavrel-viewer-http",
// which serves the page from the viewer's shared state until the backend is
// unblocked or destroyed. Destroying the backend unblocks the server, joins
// the thread (it leaves its loop at once: no connection is ever waited for)
// and closes the listening socket, so the port is free again when the
// destructor returns.
//
// Threads: the owner (the viewer core) opens, unblocks and destroys it; the
// serving thread holds the shared state until it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "viewer/http_server.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

inline constexpr std::string_view kHttpLogTarget = "tavrel_viewer::http";

// Why http_open failed: the server could not listen (its text becomes the
// viewer's warning), or the serving thread could not be started.
struct HttpOpenError {
  enum class Kind { Listen, Thread };
  Kind kind;
  std::string text;
};

class HttpBackend {
 public:
  // Use http_open.
  explicit HttpBackend(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}
  HttpBackend(const HttpBackend&) = delete;
  HttpBackend& operator=(const HttpBackend&) = delete;
  ~HttpBackend();

  // The port actually bound.
  std::uint16_t port() const { return server_->port(); }

  // Makes the serving thread drop its connections and end; callable from
  // any thread, more than once.
  void unblock() { server_->unblock(); }

 private:
  friend std::expected<std::unique_ptr<HttpBackend>, HttpOpenError> http_open(std::uint16_t port,
                                                                              std::shared_ptr<ViewerShared> shared);

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// Listens on 127.0.0.1:`port` and starts the serving thread. A thread that
// cannot be started fails with "spawn tavrel-viewer http thread".
std::expected<std::unique_ptr<HttpBackend>, HttpOpenError> http_open(std::uint16_t port,
                                                                     std::shared_ptr<ViewerShared> shared);

// The serving thread's body: one INFO event naming the bound port, then the
// page's routes until the server is unblocked.
void http_serve_loop(HttpServer& server, std::shared_ptr<ViewerShared> shared);

}  // namespace tavrel::viewer
