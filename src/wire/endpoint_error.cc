// Message texts of the endpoint and token refusals.
#include "wire/endpoint_error.h"

#include <utility>

namespace tavrel::wire {

// Label and reason stay empty, as they belong to InvalidPort alone. Equality compares all four
// members, so errors built here match on kind and subject.
EndpointError EndpointError::of(EndpointErrorKind kind, std::string subject) {
  return EndpointError{kind, std::move(subject), {}, {}};
}

// The refused port text becomes the subject, so the parameters are not in member order; all three
// are strings and the compiler would not notice a swap.
EndpointError EndpointError::invalid_port(std::string label, std::string text,
                                          std::string reason) {
  return EndpointError{EndpointErrorKind::InvalidPort, std::move(text), std::move(label),
                       std::move(reason)};
}

// Label "tcp port", subject "99999" and the parser's reason give "invalid tcp port '99999': number
// too large to fit in target type".
std::string EndpointError::message() const {
  switch (kind) {
    case EndpointErrorKind::EmptyAddress:
      return "empty address";
    case EndpointErrorKind::UnixSocketsUnsupported:
      return std::string(kUnixSocketsUnsupportedText);
    case EndpointErrorKind::UnixSocketsUnsupportedModel:
      return "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead";
    case EndpointErrorKind::EmptyTcpAddress:
      return "empty tcp address";
    case EndpointErrorKind::UnsupportedScheme:
      return "unsupported address scheme '" + subject + "'";
    case EndpointErrorKind::HttpsReserved:
      return "https:// is reserved for control-plane URLs, not session links";
    case EndpointErrorKind::MissingPort:
      return "missing port in tcp session endpoint '" + subject + "'";
    case EndpointErrorKind::MissingHost:
      return "missing host in tcp session endpoint '" + subject + "'";
    case EndpointErrorKind::InvalidPort:
      return "invalid " + label + " '" + subject + "': " + reason;
    case EndpointErrorKind::InvalidToken:
      return "invalid token";
  }
  // Reached only when kind holds a number outside the enumeration.
  return "invalid address";
}

}  // namespace tavrel::wire
