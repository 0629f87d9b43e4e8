// The client's handshake against the real environment service: the chosen
// edition, the lane count, the state moves and the token refusal.
#include <gtest/gtest.h>

#include "env/testing/env_client_service_fixture.h"
#include "wire/handshake.h"

namespace tavrel::env {
namespace env_handshake_service_test {

class EnvHandshakeServiceTest : public testing::EnvClientServiceFixture {};

TEST_F(EnvHandshakeServiceTest, SelectsTheEditionAndBecomesHandshaked) {
  start();
  static_assert(wire::kWorkflowEdition == "2026.06-0.1.0-rc.8");
  auto client = connected();
  auto result = run(client.handshake());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->selected_workflow_edition, "2026.06-0.1.0-rc.8");
  EXPECT_EQ(result->num_envs, kLanes);
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);

  auto second = run(client.handshake());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "client error: not connected");
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);
}

TEST_F(EnvHandshakeServiceTest, ZeroLanesInTheContractReadAsOne) {
  start(/*lanes=*/0);  // the service reports the backend's lane count
  auto client = connected();
  auto result = run(client.handshake());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->num_envs, 1u);
  EXPECT_EQ(result->env_contract.num_envs, 0u);
}

TEST_F(EnvHandshakeServiceTest, WrongTokenIsRefusedAndTheClientStaysConnected) {
  start(kLanes, "right-token");
  auto client = connected("wrong-token");
  auto result = run(client.handshake());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "transport error: grpc status Unauthenticated: invalid env token");
  EXPECT_EQ(client.state(), ConnectionState::Connected);
}

}  // namespace env_handshake_service_test
}  // namespace tavrel::env
