/*
 * Ties a listening server to the thread that runs it. http_open binds first and then starts
 * http_serve_loop, which hands each request target to http_route together with the shared state.
 */
#include "viewer/http_backend.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "viewer/http_route.h"

namespace tavrel::viewer {

HttpBackend::~HttpBackend() {
  // Unblocking comes first, since join would otherwise wait for a loop that may not have been told
  // to stop. The server is a member, so it outlives the thread that refers to it.
  server_->unblock();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<HttpBackend>, HttpOpenError> http_open(std::uint16_t port,
                                                                     std::shared_ptr<ViewerShared> shared) {
  auto server = HttpServer::listen(port);
  if (!server) return std::unexpected(HttpOpenError{HttpOpenError::Kind::Listen, std::move(server.error())});
  auto backend = std::make_unique<HttpBackend>(std::move(*server));
  try {
    backend->thread_ = std::thread(http_serve_loop, std::ref(*backend->server_), std::move(shared));
  } catch (const std::system_error&) {
    // thread_ was never assigned, so the backend destroyed on this return skips the join.
    return std::unexpected(HttpOpenError{HttpOpenError::Kind::Thread, "spawn tavrel-viewer http thread"});
  }
  return backend;
}

void http_serve_loop(HttpServer& server, std::shared_ptr<ViewerShared> shared) {
  base::set_current_thread_name("tavrel-viewer-http");
  // The port actually bound: with port 0 the requested one says nothing.
  TAVREL_INFO(kHttpLogTarget, "viewer: serving on http://localhost:" + std::to_string(server.port()));
  server.serve([&shared](std::string_view target) { return http_route(target, *shared); });
}

}  // namespace tavrel::viewer
