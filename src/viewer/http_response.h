// HttpResponse: one answer of the viewer page's server, as a route builds it
// and the server sends it (status line, Content-Type, Content-Length, body).
#pragma once

#include <string>

namespace tavrel::viewer {

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;

  bool operator==(const HttpResponse&) const = default;
};

}  // namespace tavrel::viewer
