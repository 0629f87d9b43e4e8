// gRPC status code names, indexed by code.
#include "base/grpc_status_name.h"

#include <array>

namespace tavrel::base {
namespace {

// The position in the array is the status code, so entries must keep this order. The fixed size of
// 17 also sets the range that grpc_status_name accepts.
constexpr std::array<std::string_view, 17> kNames = {
    "Ok",                  // 0
    "Cancelled",           // 1
    "Unknown",             // 2
    "InvalidArgument",     // 3
    "DeadlineExceeded",    // 4
    "NotFound",            // 5
    "AlreadyExists",       // 6
    "PermissionDenied",    // 7
    "ResourceExhausted",   // 8
    "FailedPrecondition",  // 9
    "Aborted",             // 10
    "OutOfRange",          // 11
    "Unimplemented",       // 12
    "Internal",            // 13
    "Unavailable",         // 14
    "DataLoss",            // 15
    "Unauthenticated",     // 16
};

}  // namespace

std::string_view grpc_status_name(int code) {
  // Compared as int, so negative codes are turned away before the cast to an unsigned index; -1
  // and 17 both give the entry for code 2.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return kNames[2];
  return kNames[static_cast<std::size_t>(code)];
}

}  // namespace tavrel::base
