// The client side of the environment handshake against a scripted server:
// what is sent, the reply checks and their order, the state after each
// outcome.
#include "env/client/internal/env_handshake.h"

#include <gtest/gtest.h>

#include "env/client/env_client.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/testing/env_join_test_support.h"
#include "env/testing/scripted_env_service.h"
#include "wire/handshake.h"

namespace tavrel::env {
namespace env_handshake_test {

using testing::good_reply;
using testing::HandshakeOutcome;

class EnvHandshakeTest : public testing::JoinClientFixture {
 protected:
  std::expected<EnvHandshakeResult, wire::WireError> handshake(EnvClient& client) { return run(client.handshake()); }
};

TEST_F(EnvHandshakeTest, SucceedsAndSendsTheEnvBase) {
  // A count of 0 separates the two values checked below: the result's num_envs, raised to 1, and
  // the contract's own, left at 0.
  service_->push(good_reply(/*num_envs=*/0));
  auto client = connected();
  auto result = handshake(client);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->selected_workflow_edition, "2026.06-0.1.0-rc.8");
  EXPECT_EQ(result->num_envs, 1u);                 // 0 lanes read as one
  EXPECT_EQ(result->env_contract.num_envs, 0u);    // the contract as received
  EXPECT_EQ(result->env_contract.spec->id, "scripted-env");
  EXPECT_EQ(result->supported_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.8"});
  EXPECT_EQ(clone_string_list(*result), result->supported_workflow_editions);
  EXPECT_EQ(result->capabilities, (wire::core_pb::StringMap{{"tavrel.test.cap", "true"}}));
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);

  std::lock_guard lock(service_->mutex);
  ASSERT_EQ(service_->received.size(), 1u);
  const auto& sent = service_->received[0];
  EXPECT_EQ(sent.metadata.count("authorization"), 0u);  // empty token: no entry
  ASSERT_TRUE(sent.message.base.has_value());
  EXPECT_EQ(sent.message.base->protocol_generation, "tavrel-wire-v1");
  ASSERT_TRUE(sent.message.base->peer_info.has_value());
  EXPECT_EQ(sent.message.base->peer_info->component, "tavrel-env");
  EXPECT_TRUE(sent.message.base->capabilities.empty());
  EXPECT_EQ(sent.message.base->supported_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.8"});
}

TEST_F(EnvHandshakeTest, SecondHandshakeIsAStateErrorAndSendsNothing) {
  // The test scripts no reply of its own and relies on the server giving a good one by default.
  auto client = connected();
  ASSERT_TRUE(handshake(client).has_value());
  auto again = handshake(client);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "client error: not connected");
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);
  // Still 1: the second handshake stopped at the state check, before any request was built.
  EXPECT_EQ(service_->calls(), 1u);
}

TEST_F(EnvHandshakeTest, ClosedClientRefusesTheHandshake) {
  auto client = connected();
  // Sets the state directly, which isolates the check in handshake from everything a real shutdown
  // does.
  EnvClientState::set_state(client, ConnectionState::Closed);
  auto result = handshake(client);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "client error: not connected");
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_EQ(service_->calls(), 0u);
}

// Starts from a good reply, so that a case is refused only for what its edit changed. The
// parameter is a plain function pointer, which the lambdas below convert to because they capture
// nothing.
wire::env_pb::HandshakeResponse edited(void (*edit)(wire::env_pb::HandshakeResponse&)) {
  auto reply = good_reply();
  edit(reply);
  return reply;
}

// Each refused reply, then a good one on the same client.
TEST_F(EnvHandshakeTest, RefusedRepliesLeaveTheClientConnectedForARetry) {
  using Reply = wire::env_pb::HandshakeResponse;
  struct Case {
    const char* why;
    HandshakeOutcome outcome;
    std::string message;
  };
  // Where a case breaks several parts at once, the expected text pins the order of the checks. The
  // later entries are gRPC statuses, which handshake maps to an error without ever reaching
  // check_handshake_reply.
  const std::vector<Case> cases = {
      {"no base", edited([](Reply& r) { r.base.reset(); }),
       "protocol error: handshake failed: handshake response missing base"},
      {"incompatible with a message",
       edited([](Reply& r) {
         // The contract is removed too: were it examined before this flag, the message would be
         // "no env_contract in response" and not the server's text.
         r.base->compatible = false;
         r.base->error_message = "protocol generation x not compatible";
         r.env_contract.reset();  // not examined once incompatible
       }),
       "protocol error: handshake failed: protocol generation x not compatible"},
      {"incompatible without a message",
       edited([](Reply& r) {
         r.base->compatible = false;
         // An absent message is read as an empty one, so the expected text ends right after the
         // prefix.
         r.base->error_message.reset();
       }),
       "protocol error: handshake failed: "},
      {"no contract", edited([](Reply& r) { r.env_contract.reset(); }),
       "protocol error: handshake failed: no env_contract in response"},
      {"no spec", edited([](Reply& r) { r.env_contract->spec.reset(); }),
       "protocol error: handshake failed: env_contract missing spec"},
      {"no spaces: the observation space is named first",
       edited([](Reply& r) {
         r.env_contract->spec->observation_space.reset();
         r.env_contract->spec->action_space.reset();
       }),
       "protocol error: handshake failed: env_contract missing observation_space"},
      {"no action space", edited([](Reply& r) { r.env_contract->spec->action_space.reset(); }),
       "protocol error: handshake failed: env_contract missing action_space"},
      {"only other editions",
       edited([](Reply& r) { r.base->supported_workflow_editions = {"2025.01-0.0.9", "2027.01"}; }),
       "protocol error: handshake failed: no mutual workflow edition with the env: env offered "
       "[2025.01-0.0.9, 2027.01], this runtime supports [2026.06-0.1.0-rc.8]"},
      {"no editions", edited([](Reply& r) { r.base->supported_workflow_editions.clear(); }),
       "protocol error: handshake failed: no mutual workflow edition with the env: env offered [], "
       "this runtime supports [2026.06-0.1.0-rc.8]"},
      {"token refused by the server",
       std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unauthenticated, "invalid env token", {}}),
       "transport error: grpc status Unauthenticated: invalid env token"},
      {"server busy", std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unavailable, "draining", {}}),
       "transport error: server unavailable: draining"},
      {"call cancelled", std::unexpected(wire::GrpcStatus{wire::GrpcCode::Cancelled, "gone", {}}),
       "cancelled: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(service_->mutex);
      // The outcome under test answers the first handshake and the good reply the retry. Assigning
      // the whole script also drops whatever an earlier case may have left in it.
      service_->script = {c.outcome, good_reply()};
    }
    // A new client for each case, since the one before ended Handshaked and would refuse another
    // handshake.
    auto client = connected();
    auto failed = handshake(client);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
    // The state moves only after the reply has passed every check. If a refused reply moved it,
    // the retry below would fail with "not connected".
    EXPECT_EQ(client.state(), ConnectionState::Connected);
    auto retried = handshake(client);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(client.state(), ConnectionState::Handshaked);
  }
}

TEST_F(EnvHandshakeTest, EditionsAreMatchedTrimmedAndTheSupportedTextIsReturned) {
  service_->push(edited([](wire::env_pb::HandshakeResponse& r) {
    // The first offer matches nothing; the second matches once the space and the tab around it are
    // cut. The selected edition comes back in this build's own spelling, while the offered list
    // keeps its blanks.
    r.base->supported_workflow_editions = {"2025.01", " 2026.06-0.1.0-rc.8\t"};
  }));
  auto client = connected();
  auto result = handshake(client);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->selected_workflow_edition, "2026.06-0.1.0-rc.8");
  EXPECT_EQ(result->supported_workflow_editions,
            (std::vector<std::string>{"2025.01", " 2026.06-0.1.0-rc.8\t"}));  // as offered
}

TEST_F(EnvHandshakeTest, TokenTravelsAsAuthorizationUnchanged) {
  // Between them the tokens hold a space (0x20) and a tilde (0x7e), the two ends of printable
  // ASCII, so both edges of what can be sent are covered.
  const std::string tokens[] = {"s3cret token", "~!x=y"};
  for (std::size_t i = 0; i < std::size(tokens); ++i) {
    auto client = connected(tokens[i]);
    auto result = handshake(client);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Taken after the handshake and released at the end of each pass, so it is not held while the
    // next client makes its call.
    std::lock_guard lock(service_->mutex);
    // The list grows over the loop, one request for each token: after the second pass i is 1, the
    // size is 2 and that token's request is at index 1.
    ASSERT_EQ(service_->received.size(), i + 1);
    auto entry = service_->received[i].metadata.find("authorization");
    ASSERT_NE(entry, service_->received[i].metadata.end());
    EXPECT_EQ(entry->second, tokens[i]);
  }
}

TEST_F(EnvHandshakeTest, UnsendableTokenFailsWithoutACall) {
  // Bytes outside printable ASCII: control characters below 0x20, DEL at 0x7f just past the tilde,
  // and the two UTF-8 bytes of an accented letter, both above 0x7f.
  for (std::string token : {std::string("bad\x01"), std::string("nl\n"), std::string("del\x7f"), std::string("tab\t"),
                            std::string("caf\xc3\xa9")}) {
    auto client = connected(token);
    auto result = handshake(client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "transport error: invalid address: invalid token");
    EXPECT_EQ(client.state(), ConnectionState::Connected);
  }
  // Checked once after the loop, so it covers all the tokens: each one failed in token_metadata,
  // before a call was made.
  EXPECT_EQ(service_->calls(), 0u);
}

TEST(EnvContractCheck, TestsPresenceOnly) {
  // Held by value, because the reply it comes from is a temporary that is gone at the end of this
  // statement.
  auto contract = *good_reply().env_contract;
  EXPECT_TRUE(check_env_contract(contract).has_value());
  // Only the observation space is removed; the spec and the action space are still there, so the
  // error can name nothing else.
  contract.spec->observation_space.reset();
  EXPECT_EQ(check_env_contract(contract).error().message(),
            "protocol error: handshake failed: env_contract missing observation_space");
}

}  // namespace env_handshake_test
}  // namespace tavrel::env
