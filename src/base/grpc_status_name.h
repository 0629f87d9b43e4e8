// gRPC status code names as transport error texts show them.
//
// Names are the CamelCase forms ("Ok", not "OK"). A code outside 0..16 is
// shown as "Unknown": gRPC itself requires receivers to treat an unrecognised
// status code as UNKNOWN, so such a status is displayed as one.
#pragma once

#include <string_view>

namespace tavrel::base {

// "Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded",
// "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
// "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented", "Internal",
// "Unavailable", "DataLoss", "Unauthenticated" for codes 0 to 16; "Unknown"
// for every other code.
std::string_view grpc_status_name(int code);

}  // namespace tavrel::base
