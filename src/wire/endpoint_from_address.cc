// endpoint_from_address: the session grammar with service-level refusals.
#include "wire/endpoint_from_address.h"

#include <utility>

namespace tavrel::wire {

std::expected<Endpoint, ServiceError> endpoint_from_address(std::string_view address) {
  auto parsed = parse_session_endpoint(address);
  if (!parsed) {
    // The parser's text is wrapped as a transport error first, so the service layer's own
    // conversion picks the Address case.
    return std::unexpected(
        service_error_from_wire(WireError::transport(TransportError::InvalidAddress{parsed.error().message()})));
  }
  // Only the display text is kept; the parsed channel URI is dropped.
  return Endpoint{UrlEndpoint{std::move(parsed->endpoint_text)}};
}

}  // namespace tavrel::wire
