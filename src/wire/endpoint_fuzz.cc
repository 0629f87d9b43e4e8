// libFuzzer target over the endpoint grammars: the bind address a server is
// given, the endpoints an environment client and a model client dial, and
// the port parser under them. Each must refuse cleanly or give a result of
// its own documented form:
// - a bind address has a host, and its listening target parses back to the
//   same address unless the host holds what the grammar reads as a scheme
//   or as white space around the text (the host is not examined);
// - a session endpoint's URI starts with "http://" and its gRPC target has
//   that prefix removed;
// - a model endpoint is "tcp://host:port" and parses back to itself;
// - an accepted port printed in decimal parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode_trim.h"
#include "wire/endpoint.h"

namespace {

using namespace tavrel::wire;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void exercise(std::string_view text) {
  if (auto port = parse_port(text, "port")) {
    auto back = parse_port(fmt::format("{}", *port), "port");
    if (!back || *back != *port) std::abort();
  } else {
    (void)port.error().message();
  }

  if (auto bind = parse_bind_address(text)) {
    if (bind->host.empty()) std::abort();
    const std::string target = bind->host_port();
    if (target.find("://") == std::string::npos && tavrel::base::trim_unicode_whitespace(target) == target) {
      auto back = parse_bind_address(target);
      if (!back || !(*back == *bind)) std::abort();
    }
  } else {
    (void)bind.error().message();
  }

  (void)check_session_scheme(text);
  (void)check_host_port(text);
  if (auto session = parse_session_endpoint(text)) {
    if (!starts_with(session->channel_uri, "http://")) std::abort();
    std::string_view target = grpc_channel_target(session->channel_uri);
    if (target != std::string_view(session->channel_uri).substr(7)) std::abort();
    (void)fmt_endpoint(UrlEndpoint{session->endpoint_text});
  } else {
    (void)session.error().message();
  }

  if (auto model = parse_model_endpoint(text)) {
    if (!starts_with(model->endpoint_text, "tcp://")) std::abort();
    if (!starts_with(model->channel_uri(), "http://")) std::abort();
    auto back = parse_model_endpoint(model->endpoint_text);
    if (!back || !(*back == *model)) std::abort();
  } else {
    (void)model.error().message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exercise(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
