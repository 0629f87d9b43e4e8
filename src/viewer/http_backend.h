// The viewer's HTTP backend: the page's server and its serving thread.
//
// http_open listens on 127.0.0.1 and starts the thread "tavrel-viewer-http",
// which answers one request at a time from the viewer's shared state until
// the server is unblocked. The thread is never joined: it holds its own
// handles to the server and the shared state and lets go of them when it
// leaves its loop, after the request in hand.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "viewer/http_server.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

inline constexpr std::string_view kHttpLogTarget = "tavrel_viewer::http";

using HttpBackend = std::shared_ptr<HttpServer>;

// Why http_open failed: the server could not listen (its text becomes the
// viewer's warning), or the serving thread could not be started.
struct HttpOpenError {
  enum class Kind { Listen, Thread };
  Kind kind;
  std::string text;
};

// Listens on 127.0.0.1:`port` and starts the serving thread. A thread that
// cannot be started fails with "spawn tavrel-viewer http thread".
std::expected<HttpBackend, HttpOpenError> http_open(std::uint16_t port, std::shared_ptr<ViewerShared> shared);

// The serving thread's body: one INFO event naming the bound port, then
// requests until the server yields none.
void http_serve_loop(HttpBackend server, std::shared_ptr<ViewerShared> shared);

}  // namespace tavrel::viewer
