// Endpoint grammars and display.
#include "wire/endpoint.h"

#include <string>

#include "base/int_parse.h"
#include "base/unicode_trim.h"

namespace tavrel::wire {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kSchemeMark = "://";

std::string_view scheme_of(std::string_view text) {
  return text.substr(0, text.find(kSchemeMark));
}

std::string normalize_bind_host(std::string_view host) {
  if (host.empty() || host == "localhost") return "127.0.0.1";
  return std::string(host);
}

// The session and model grammars differ only in the unix-socket refusal and
// in the form of the result, so both share this walk. `rest` is the host:port
// text after any scheme; `scheme` is the scheme written ("" when none).
struct DialParts {
  // Both members are views: scheme refers to one of the constants above, rest to the caller's
  // text, which must outlive this value.
  std::string_view scheme;
  std::string_view rest;
};

// Trims, refuses unix sockets with the caller's own error kind, then validates host and port
// either behind an accepted scheme or on the bare text. The unix check comes before the general
// scheme check, which would otherwise report "unix" as merely unsupported.
std::expected<DialParts, EndpointError> parse_dial_endpoint(std::string_view raw,
                                                           EndpointErrorKind unix_refusal) {
  const std::string_view text = base::trim_unicode_whitespace(raw);
  if (text.empty()) return std::unexpected(EndpointError::of(EndpointErrorKind::EmptyAddress));
  if (text.starts_with(kUnixScheme)) return std::unexpected(EndpointError::of(unix_refusal));
  for (const std::string_view scheme : {kTcpScheme, kHttpScheme}) {
    if (text.starts_with(scheme)) {
      const std::string_view rest = text.substr(scheme.size());
      if (auto checked = check_host_port(rest); !checked) return std::unexpected(checked.error());
      return DialParts{scheme, rest};
    }
  }
  if (auto checked = check_session_scheme(text); !checked) return std::unexpected(checked.error());
  if (auto checked = check_host_port(text); !checked) return std::unexpected(checked.error());
  return DialParts{{}, text};
}

}  // namespace

std::string BindAddress::host_port() const { return host + ":" + std::to_string(port); }

std::string ModelEndpoint::channel_uri() const {
  if (endpoint_text.starts_with(kTcpScheme)) {
    return std::string(kHttpScheme) + endpoint_text.substr(kTcpScheme.size());
  }
  return endpoint_text;
}

std::expected<std::uint16_t, EndpointError> parse_port(std::string_view text,
                                                      std::string_view label) {
  // The 16-bit target type sets the range: "65535" parses, while "65536" fails and its reason is
  // quoted with the label and the text.
  auto parsed = base::parse_int<std::uint16_t>(text);
  if (!parsed) {
    return std::unexpected(EndpointError::invalid_port(std::string(label), std::string(text),
                                                       std::string(parsed.error().message())));
  }
  return *parsed;
}

// Looser than the dialling grammars: the host may be empty or missing, since a server can fall
// back to loopback.
std::expected<BindAddress, EndpointError> parse_bind_address(std::string_view raw) {
  std::string_view text = base::trim_unicode_whitespace(raw);
  if (text.empty()) return std::unexpected(EndpointError::of(EndpointErrorKind::EmptyAddress));
  if (text.starts_with(kUnixScheme)) {
    return std::unexpected(EndpointError::of(EndpointErrorKind::UnixSocketsUnsupported));
  }
  if (text.find(kSchemeMark) != std::string_view::npos) {
    if (!text.starts_with(kTcpScheme)) {
      return std::unexpected(
          EndpointError::of(EndpointErrorKind::UnsupportedScheme, std::string(scheme_of(text))));
    }
    text.remove_prefix(kTcpScheme.size());
    if (text.empty()) return std::unexpected(EndpointError::of(EndpointErrorKind::EmptyTcpAddress));
  }
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_port(text.substr(colon + 1), "tcp port");
    if (!port) return std::unexpected(port.error());
    return BindAddress{normalize_bind_host(text.substr(0, colon)), *port};
  }
  auto port = parse_port(text, "port");
  if (!port) return std::unexpected(port.error());
  return BindAddress{"127.0.0.1", *port};
}

std::expected<void, EndpointError> check_session_scheme(std::string_view text) {
  if (text.starts_with(kHttpsScheme)) {
    return std::unexpected(EndpointError::of(EndpointErrorKind::HttpsReserved));
  }
  if (text.find(kSchemeMark) != std::string_view::npos) {
    return std::unexpected(
        EndpointError::of(EndpointErrorKind::UnsupportedScheme, std::string(scheme_of(text))));
  }
  return {};
}

std::expected<void, EndpointError> check_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(EndpointError::of(EndpointErrorKind::MissingPort, std::string(text)));
  }
  // A client needs a host to dial, so ":80" is refused here although parse_bind_address accepts
  // it.
  if (colon == 0) {
    return std::unexpected(EndpointError::of(EndpointErrorKind::MissingHost, std::string(text)));
  }
  if (auto port = parse_port(text.substr(colon + 1), "tcp port"); !port) {
    return std::unexpected(port.error());
  }
  return {};
}

std::expected<SessionEndpoint, EndpointError> parse_session_endpoint(std::string_view text) {
  auto parts = parse_dial_endpoint(text, EndpointErrorKind::UnixSocketsUnsupported);
  if (!parts) return std::unexpected(parts.error());
  // An http address is both dialled and shown in the same form. It is rebuilt from the parts
  // because the argument may still carry outer white space.
  if (parts->scheme == kHttpScheme) {
    std::string whole = std::string(kHttpScheme) + std::string(parts->rest);
    return SessionEndpoint{whole, whole};
  }
  return SessionEndpoint{std::string(kHttpScheme) + std::string(parts->rest),
                         std::string(kTcpScheme) + std::string(parts->rest)};
}

std::expected<ModelEndpoint, EndpointError> parse_model_endpoint(std::string_view text) {
  auto parts = parse_dial_endpoint(text, EndpointErrorKind::UnixSocketsUnsupportedModel);
  if (!parts) return std::unexpected(parts.error());
  return ModelEndpoint{std::string(kTcpScheme) + std::string(parts->rest)};
}

std::string fmt_endpoint(const Endpoint& endpoint) {
  if (const auto* url = std::get_if<UrlEndpoint>(&endpoint)) return url->url;
  // Relies on the variant having just two alternatives; a third one held here would make std::get
  // throw.
  return std::string(kUnixScheme) + std::get<LocalSocketEndpoint>(endpoint).path;
}

std::string_view grpc_channel_target(std::string_view channel_uri) {
  if (channel_uri.starts_with(kHttpScheme)) channel_uri.remove_prefix(kHttpScheme.size());
  return channel_uri;
}

}  // namespace tavrel::wire
