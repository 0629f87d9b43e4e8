// Errors of the endpoint grammars and of client token attachment.
//
// Every case is an address-level refusal raised before any socket is opened
// or any request is sent. The wire error layer carries the rendered text as
// its invalid-address transport case; this type keeps the case and its
// parts so tests and callers can tell the refusals apart.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::wire {

// The refusal of "unix://" by every grammar but the model endpoint's: it
// names the reason that holds where the module runs. Windows offers no
// local sockets to this build; elsewhere the system has them but this
// build neither binds nor dials them, as the model grammar says too.
#ifdef _WIN32
inline constexpr std::string_view kUnixSocketsUnsupportedText =
    "unix sockets are not supported on Windows; use tcp://host:port instead";
#else
inline constexpr std::string_view kUnixSocketsUnsupportedText =
    "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead";
#endif

enum class EndpointErrorKind {
  EmptyAddress,             // "empty address"
  UnixSocketsUnsupported,   // kUnixSocketsUnsupportedText
  UnixSocketsUnsupportedModel,  // "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead"
  EmptyTcpAddress,          // "empty tcp address"
  UnsupportedScheme,        // "unsupported address scheme '{subject}'"
  HttpsReserved,            // "https:// is reserved for control-plane URLs, not session links"
  MissingPort,              // "missing port in tcp session endpoint '{subject}'"
  MissingHost,              // "missing host in tcp session endpoint '{subject}'"
  InvalidPort,              // "invalid {label} '{subject}': {reason}"
  InvalidToken,             // "invalid token"
};

struct EndpointError {
  EndpointErrorKind kind;
  // The scheme, endpoint text or port text the message quotes (if any).
  std::string subject;
  // InvalidPort only: what the port is called ("port", "tcp port").
  std::string label;
  // InvalidPort only: the integer parser's reason.
  std::string reason;

  static EndpointError of(EndpointErrorKind kind, std::string subject = {});
  static EndpointError invalid_port(std::string label, std::string text, std::string reason);

  // The fixed text of this case with its parts filled in.
  std::string message() const;

  bool operator==(const EndpointError&) const = default;
};

}  // namespace tavrel::wire
