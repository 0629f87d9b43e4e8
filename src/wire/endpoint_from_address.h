// From a user's address text to the endpoint a client or a local run dials,
// with address faults already in their service-level form.
#pragma once

#include <expected>
#include <string_view>

#include "wire/endpoint.h"
#include "wire/service_error.h"

namespace tavrel::wire {

// parse_session_endpoint on `address`: surrounding white space trimmed,
// "unix://" refused (kUnixSocketsUnsupportedText), an "http://" address
// kept as written once its
// host:port passes, any other form made "tcp://{host:port}". The endpoint
// is the URL of that text. A refusal is the Address case with the parser's
// text. Nothing else happens.
std::expected<Endpoint, ServiceError> endpoint_from_address(std::string_view address);

}  // namespace tavrel::wire
