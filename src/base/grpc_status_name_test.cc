/*
 * Checks grpc_status_name against a second, separately written list for codes 0 to 16, and checks
 * that codes outside that range fall back to "Unknown".
 */
#include "base/grpc_status_name.h"

#include <gtest/gtest.h>

#include <climits>

namespace tavrel::base {
namespace grpc_status_name_test {

TEST(GrpcStatusName, EveryCode) {
  const char* const kNames[] = {
      "Ok",         "Cancelled",         "Unknown",       "InvalidArgument",
      "DeadlineExceeded", "NotFound",    "AlreadyExists", "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",   "DataLoss",
      "Unauthenticated",
  };
  for (int code = 0; code <= 16; ++code) EXPECT_EQ(grpc_status_name(code), kNames[code]) << code;
}

TEST(GrpcStatusName, CodesOutsideTheListAreUnknown) {
  // -1 and 17 are the nearest codes outside the range; INT_MIN and INT_MAX are the extremes.
  for (int code : {-1, 17, 100, INT_MIN, INT_MAX}) {
    EXPECT_EQ(grpc_status_name(code), "Unknown") << code;
  }
}

}  // namespace grpc_status_name_test
}  // namespace tavrel::base
