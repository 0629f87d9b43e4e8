// Starting servers: a port in use is reported, not shared.
#include "wire/grpc_server_options.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace tavrel::wire {
namespace grpc_server_options_test {

class IdleGeneric final : public grpc::CallbackGenericService {};

TEST(GrpcServerStart, SecondServerOnAPortInUseFailsWithTheBindReason) {
  IdleGeneric generic, other;  // gRPC C++ binds a generic service to one server only
  auto first = start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &generic, .services = {}, .configure = {}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_GT(first->port, 0);
  std::string address = "127.0.0.1:" + std::to_string(first->port);
  auto second =
      start_grpc_server({.address = address, .options = {}, .generic = &other, .services = {}, .configure = {}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "failed to bind gRPC server to " + address + ": Address already in use");
  first->server->Shutdown();
}

TEST(GrpcServerStart, CoreLimitLeavesRoomForTheProjectsOwnRefusal) {
  EXPECT_EQ(core_message_limit(64), 128);
  EXPECT_EQ(core_message_limit(kMaxMessageSize), 536'870'912);
  EXPECT_EQ(core_message_limit(std::size_t{1} << 40), INT_MAX);  // gRPC's ceiling
}

}  // namespace grpc_server_options_test
}  // namespace tavrel::wire
