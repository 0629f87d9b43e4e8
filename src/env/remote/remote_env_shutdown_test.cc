// RemoteEnv::shutdown against a scripted server.
#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_shutdown_test {

using testing::ScriptedRemoteFixture;

// The replies installed here cover four lanes, so a step succeeds whenever the client is still
// open. That lets the tests use a step as a probe of whether shutdown left the handle usable.
class RemoteEnvShutdownTest : public ScriptedRemoteFixture {
 protected:
  void SetUp() override {
    ScriptedRemoteFixture::SetUp();
    // Must follow the base SetUp, which installs one-lane replies under a four-lane handshake;
    // with those a step would fail the per-lane count checks.
    answer_with(4);
  }
  void verdict(bool accepted) {
    wire::env_pb::ShutdownResponse reply;
    // The verdict lives in an optional base, which has to exist before its fields are written.
    reply.base.emplace();
    reply.base->accepted = accepted;
    reply.base->message = accepted ? "stopping" : "remote shutdown is disabled";
    service_->set_shutdown(reply);
  }
  bool step(RemoteEnv& remote) {
    std::vector<spaces::ValueTree> actions(4, spaces::ValueTree::discrete(0));
    return run(remote.step(std::move(actions), 0)).has_value();
  }
};

TEST_F(RemoteEnvShutdownTest, DeclinedChangesNothing) {
  RemoteEnv remote = connected();
  ASSERT_TRUE(step(remote));
  verdict(false);
  auto accepted = run(remote.shutdown("owner shutdown"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_FALSE(*accepted);
  // A declined shutdown keeps both the handshaked state and the open stream, so the step below
  // needs no reconnect.
  EXPECT_EQ(remote.client().state(), ConnectionState::Handshaked);
  EXPECT_TRUE(remote.client().has_join_channel());
  EXPECT_TRUE(step(remote));
  const auto sent = service_->shutdown_requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].base.has_value());
  EXPECT_EQ(sent[0].base->reason, "owner shutdown");
}

TEST_F(RemoteEnvShutdownTest, AcceptedClosesTheClientAndASecondOneSendsNothing) {
  RemoteEnv remote = connected();
  // The first step opens the Join stream, which gives the accepted shutdown a channel to drop.
  ASSERT_TRUE(step(remote));
  verdict(true);
  auto accepted = run(remote.shutdown(""));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
  EXPECT_FALSE(remote.client().has_join_channel());
  ASSERT_TRUE(service_->shutdown_requests()[0].base.has_value());  // an empty reason still has its base

  // The closed client fails this call locally, so the server's count of shutdown requests stays at
  // 1.
  auto again = run(remote.shutdown("again"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), wire::ServiceError::connection("not connected"));
  EXPECT_EQ(service_->shutdown_requests().size(), 1u);
  EXPECT_FALSE(step(remote));
}

TEST_F(RemoteEnvShutdownTest, AcceptedBeforeAnyStreamOnlyMarksClosed) {
  RemoteEnv remote = connected();
  verdict(true);
  // Comparing the whole expected with true fails on an error as well as on a refusal.
  EXPECT_EQ(run(remote.shutdown("bye")), true);
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
  // Neither connecting nor shutting down opens a Join stream.
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(RemoteEnvShutdownTest, ReplyWithoutBaseIsRefusedAndTheClientStaysOpen) {
  RemoteEnv remote = connected();
  // With no base there is no verdict to read. The client reports an error instead of assuming
  // either answer, and does not close.
  service_->set_shutdown(wire::env_pb::ShutdownResponse{});
  auto accepted = run(remote.shutdown("bye"));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().message(), "internal error: handshake failed: shutdown response missing base");
  EXPECT_EQ(remote.client().state(), ConnectionState::Handshaked);
  EXPECT_TRUE(step(remote));
}

}  // namespace remote_env_shutdown_test
}  // namespace tavrel::env
