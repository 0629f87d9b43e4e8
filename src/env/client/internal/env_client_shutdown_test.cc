// EnvClient::shutdown against a scripted server: what is sent, the reply
// check, the state after each outcome.
#include <gtest/gtest.h>

#include "env/client/testing/env_join_test_support.h"

namespace tavrel::env {
namespace env_client_shutdown_test {

namespace env_pb = wire::env_pb;

class EnvClientShutdownTest : public testing::JoinClientFixture {
 protected:
  // Sets what the server answers to Shutdown, under the same mutex that guards the list of
  // received requests.
  void answer(wire::GrpcResult<env_pb::ShutdownResponse> outcome) {
    std::lock_guard lock(service_->mutex);
    service_->shutdown_outcome = std::move(outcome);
  }
  static env_pb::ShutdownResponse reply(bool accepted) {
    env_pb::ShutdownResponse out;
    out.base.emplace();
    out.base->accepted = accepted;
    out.base->message = "server says";
    return out;
  }
  // Counts the calls that reached the server, which tells a refusal made inside the client from
  // one the server sent.
  std::size_t shutdowns() {
    std::lock_guard lock(service_->mutex);
    return service_->shutdown_received.size();
  }
};

TEST_F(EnvClientShutdownTest, AcceptedClosesTheClientAndItsStream) {
  answer(reply(true));
  auto client = handshaked();
  // With a Join stream open, the checks below can show that an accepted shutdown drops the stream
  // as well as changing the state.
  open(client);
  auto result = run(client.shutdown(""));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->accepted);
  EXPECT_EQ(result->message, "server says");
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(client.has_join_channel());
  {
    // The enclosing block ends this lock before shutdowns() further down takes the same mutex
    // again.
    std::lock_guard lock(service_->mutex);
    ASSERT_EQ(service_->shutdown_received.size(), 1u);
    ASSERT_TRUE(service_->shutdown_received[0].message.base.has_value());  // base even for an empty reason
    EXPECT_EQ(service_->shutdown_received[0].message.base->reason, "");
  }
  // shutdown tests for Closed before it builds a request, so this call fails inside the client and
  // the server's count stays at 1.
  auto again = run(client.shutdown("again"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "client error: not connected");
  EXPECT_EQ(shutdowns(), 1u);
}

TEST_F(EnvClientShutdownTest, DeclinedOrFailedLeavesTheClientAsItWas) {
  struct Case {
    wire::GrpcResult<env_pb::ShutdownResponse> outcome;
    std::string text;  // empty: success, declined
  };
  // A decline, a reply without its base and two gRPC failures. Only an accepted reply reaches
  // close_env_channel, so after each of them the state and the stream must be untouched.
  const Case cases[] = {
      {reply(false), ""},
      {env_pb::ShutdownResponse{}, "protocol error: handshake failed: shutdown response missing base"},
      {std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unauthenticated, "invalid env token", {}}),
       "transport error: grpc status Unauthenticated: invalid env token"},
      {std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unavailable, "going", {}}),
       "transport error: server unavailable: going"},
  };
  // One client goes through the whole table, so each case also shows that the one before it left
  // the client able to call again.
  auto client = handshaked();
  open(client);
  for (const auto& c : cases) {
    answer(c.outcome);
    auto result = run(client.shutdown("owner shutdown"));
    if (c.text.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_FALSE(result->accepted);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.text);
    }
    EXPECT_EQ(client.state(), ConnectionState::Handshaked);
    EXPECT_TRUE(client.has_join_channel());
  }
}

TEST_F(EnvClientShutdownTest, NeedsNoHandshakeButAnUnsendableTokenSendsNothing) {
  answer(reply(true));
  // Connected but never handshaked: shutdown refuses only the Closed state, unlike handshake,
  // which insists on Connected.
  auto client = connected();
  auto result = run(client.shutdown("owner shutdown"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(client.state(), ConnectionState::Closed);

  // The tab makes token_metadata fail before the unary call is built. The count of 1 below is
  // therefore the first client's accepted shutdown, and this client stays Connected.
  auto bad = connected("tab\there");
  auto refused = run(bad.shutdown("owner shutdown"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "transport error: invalid address: invalid token");
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_EQ(bad.state(), ConnectionState::Connected);
}

}  // namespace env_client_shutdown_test
}  // namespace tavrel::env
