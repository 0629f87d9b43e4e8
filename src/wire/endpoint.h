// Endpoint grammars: the address a server binds, the endpoint an environment
// client dials, the endpoint a model client dials, and how endpoints are shown.
//
// Every parser trims Unicode white space around the whole text (never inside),
// matches scheme prefixes case-sensitively and splits host from port at the
// last ":", so "[::1]:50051" keeps its brackets in the host. All refusals are
// returned before any socket is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "wire/endpoint_error.h"

namespace tavrel::wire {

// Where a server listens. An empty host and "localhost" are stored as
// "127.0.0.1": by default a server is reachable from this machine only.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;

  // "host:port", the listening target handed to the gRPC server builder.
  std::string host_port() const;

  bool operator==(const BindAddress&) const = default;
};

// What an environment client dials and what it shows to users.
struct SessionEndpoint {
  std::string channel_uri;    // always begins "http://"
  std::string endpoint_text;  // the trimmed input when it had a scheme, else "tcp://" + input

  bool operator==(const SessionEndpoint&) const = default;
};

// A model server endpoint, always in its "tcp://host:port" form.
struct ModelEndpoint {
  std::string endpoint_text;

  // The URI a model client dials: the leading "tcp://" replaced by "http://".
  std::string channel_uri() const;

  bool operator==(const ModelEndpoint&) const = default;
};

// An endpoint as it is displayed: a URL, or a local socket path (a form no
// parser of this build produces, kept so a display exists for it).
struct UrlEndpoint {
  std::string url;
};
struct LocalSocketEndpoint {
  std::string path;
};
using Endpoint = std::variant<UrlEndpoint, LocalSocketEndpoint>;

// Parses a port: decimal digits fitting 16 bits unsigned, optionally after one
// "+". Port 0 is accepted. Refuses with "invalid {label} '{text}': {reason}",
// the reason being the integer parser's ("invalid digit found in string" for
// any sign other than one leading "+", "cannot parse integer from empty
// string", "number too large to fit in target type").
std::expected<std::uint16_t, EndpointError> parse_port(std::string_view text,
                                                      std::string_view label);

// Parses a server's bind address: "tcp://host:port", "host:port", ":port" or a
// bare port. Refuses an empty text, unix sockets, "tcp://" with nothing after
// it, any other scheme, and bad ports (label "tcp port" after a host, "port"
// for a bare port, so "localhost" alone is an invalid port).
std::expected<BindAddress, EndpointError> parse_bind_address(std::string_view text);

// Refuses "https://" (reserved for control-plane URLs) and any other text
// holding "://" (unsupported scheme, named by the text before the first "://").
std::expected<void, EndpointError> check_session_scheme(std::string_view text);

// Requires "host:port" split at the last ":": a ":" must be present, the host
// must not be empty (it is not examined further) and the port must satisfy
// parse_port under the label "tcp port".
std::expected<void, EndpointError> check_host_port(std::string_view text);

// Parses an environment endpoint: "tcp://host:port", "http://host:port" or
// "host:port". A bare port is refused and the host is dialled as written
// ("localhost" is not rewritten).
std::expected<SessionEndpoint, EndpointError> parse_session_endpoint(std::string_view text);

// Parses a model server endpoint with the session grammar; the result is
// always "tcp://host:port" whatever scheme (tcp or http) was written.
std::expected<ModelEndpoint, EndpointError> parse_model_endpoint(std::string_view text);

// The display text: a URL as is, a local socket as "unix://{path}".
std::string fmt_endpoint(const Endpoint& endpoint);

// The gRPC C++ channel target for a channel URI: gRPC C++ resolves
// "host:port" (or "dns:///host:port") but knows no "http" resolver, so the
// leading "http://" is removed. Any other text is returned unchanged.
std::string_view grpc_channel_target(std::string_view channel_uri);

}  // namespace tavrel::wire
