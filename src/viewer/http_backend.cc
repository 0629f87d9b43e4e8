#include "viewer/http_backend.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "viewer/http_route.h"

namespace tavrel::viewer {

std::expected<HttpBackend, HttpOpenError> http_open(std::uint16_t port, std::shared_ptr<ViewerShared> shared) {
  auto server = HttpServer::listen(port);
  if (!server) return std::unexpected(HttpOpenError{HttpOpenError::Kind::Listen, std::move(server.error())});
  try {
    std::thread(http_serve_loop, *server, std::move(shared)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(HttpOpenError{HttpOpenError::Kind::Thread, "spawn tavrel-viewer http thread"});
  }
  return std::move(*server);
}

void http_serve_loop(HttpBackend server, std::shared_ptr<ViewerShared> shared) {
  base::set_current_thread_name("tavrel-viewer-http");
  // The port actually bound: with port 0 the requested one says nothing.
  TAVREL_INFO(kHttpLogTarget, "viewer: serving on http://localhost:" + std::to_string(server->port()));
  while (std::optional<HttpRequest> request = server->next_request()) {
    const HttpResponse response = http_route(request->target(), *shared);
    request->respond(response.status, response.content_type, response.body);
  }
}

}  // namespace tavrel::viewer
