#include "wire/grpc_library.h"

#include <gtest/gtest.h>
#include <grpc/grpc.h>

namespace tavrel::wire {
namespace grpc_library_test {

// Every test in this binary makes and drops channels and servers; holding the
// library from start-up keeps gRPC from cycling its core between tests.
const bool kGrpcHeld = (keep_grpc_initialized(), true);

TEST(GrpcLibrary, StaysInitializedAfterRepeatedCalls) {
  keep_grpc_initialized();
  keep_grpc_initialized();
  EXPECT_TRUE(kGrpcHeld);
  EXPECT_NE(grpc_is_initialized(), 0);
}

}  // namespace grpc_library_test
}  // namespace tavrel::wire
