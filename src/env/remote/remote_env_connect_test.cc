// RemoteEnv::connect: the handle it builds from a Handshake reply, and the
// connects it refuses.
#include <set>

#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"
#include "wire/endpoint_error.h"

namespace tavrel::env {
namespace remote_env_connect_test {

using testing::scripted_handshake;
using testing::ScriptedRemoteFixture;

// Connects a handle to a scripted server and compares what the handshake reply holds with what the
// handle reports, or with the error that comes back in place of a handle. The reply has to be
// installed with set_handshake before the connect that should read it. Where a refusal's full text
// is compared, a change of wording in the library breaks the test. Join-call counts of zero show
// that connecting goes no further than the handshake. The contract check at the end is called
// directly, without a server.
class RemoteEnvConnectTest : public ScriptedRemoteFixture {};

TEST_F(RemoteEnvConnectTest, ZeroLanesReadAsOneWhileTheContractKeepsZero) {
  service_->set_handshake(scripted_handshake(0, wire::kAutoresetNextStep));
  RemoteEnv remote = connected();
  EXPECT_EQ(remote.num_envs(), 1u);
  EXPECT_EQ(remote.episode_ids(), std::vector<std::string>{""});
  // The contract keeps the 0 as it arrived while num_envs() turns it into 1, so code that sizes
  // something per lane has to go by num_envs() and not by the contract field.
  EXPECT_EQ(remote.contract().num_envs, 0u);
  EXPECT_EQ(remote.client().state(), ConnectionState::Handshaked);
  EXPECT_FALSE(remote.client().has_join_channel());
  EXPECT_EQ(*remote.observation_space(), testing::scripted_observation_space());
  EXPECT_EQ(*remote.action_space(), testing::scripted_action_space());
  EXPECT_EQ(remote.client().address(), "tcp://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(RemoteEnvConnectTest, EveryLaneStartsWithAnEmptyEpisodeId) {
  service_->set_handshake(scripted_handshake(4, wire::kAutoresetNextStep));
  RemoteEnv remote = connected();
  EXPECT_EQ(remote.num_envs(), 4u);
  // A vector built from a count holds four empty strings; a reset is what puts real ids there.
  EXPECT_EQ(remote.episode_ids(), std::vector<std::string>(4));
}

TEST_F(RemoteEnvConnectTest, EachConnectMintsItsOwnEnvId) {
  RemoteEnv first = connected();
  RemoteEnv second = connected();
  EXPECT_NE(first.env_id(), second.env_id());
  for (const std::string& id : {first.env_id(), second.env_id()}) {
    // UUID text is five groups of 8, 4, 4, 4 and 12 hex digits joined by dashes, 36 characters in
    // all. The version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '7') << id;  // version 7
  }
}

TEST_F(RemoteEnvConnectTest, AutoresetModesAreConvertedOrRefused) {
  struct Case {
    std::int32_t wire_mode;
    std::optional<std::int32_t> mode;  // nullopt: refused
    const char* why;
  };
  const Case cases[] = {
      {0, wire::kAutoresetDisabled, "UNSPECIFIED reads as DISABLED"},
      {1, wire::kAutoresetNextStep, ""},
      {2, wire::kAutoresetSameStep, ""},
      {3, wire::kAutoresetDisabled, ""},
      {7, std::nullopt, "outside 0 to 3"},
  };
  for (const auto& c : cases) {
    service_->set_handshake(scripted_handshake(2, c.wire_mode));
    auto remote = connect();
    if (c.mode) {
      ASSERT_TRUE(remote.has_value()) << c.wire_mode << ": " << remote.error().message();
      EXPECT_EQ(remote->contract().autoreset_mode, *c.mode) << c.why;
    } else {
      ASSERT_FALSE(remote.has_value()) << c.why;
      // Compared first as a value and then as text, because message() puts "internal error: " in
      // front of the string the error was built from.
      EXPECT_EQ(remote.error(), wire::ServiceError::internal(
                                    "invalid spaces spec from remote env: decode error: unknown autoreset mode 7"));
      EXPECT_EQ(remote.error().message(),
                "internal error: invalid spaces spec from remote env: decode error: unknown autoreset mode 7");
    }
  }
}

TEST_F(RemoteEnvConnectTest, RefusedHandshakesGiveNoHandle) {
  struct Case {
    std::function<void(wire::env_pb::HandshakeResponse&)> edit;
    std::string message;
  };
  // A refusal by the server carries its own error_message after the colon, so the second row,
  // which sets none, ends in a bare "handshake failed: ". A missing space also counts as a failed
  // handshake, while a space that is present but has an unknown dtype fails later, as a decode
  // error.
  const Case cases[] = {
      {[](auto& r) {
         r.base->compatible = false;
         r.base->error_message = "peer too old";
       },
       "internal error: handshake failed: peer too old"},
      {[](auto& r) { r.base->compatible = false; }, "internal error: handshake failed: "},
      {[](auto& r) { r.env_contract->spec->action_space.reset(); },
       "internal error: handshake failed: env_contract missing action_space"},
      {[](auto& r) { r.env_contract->spec->observation_space->dtype = 99; },
       "internal error: invalid spaces spec from remote env: decode error: unknown proto dtype value: 99"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one row's damage does not carry over into the next.
    auto reply = scripted_handshake(2, wire::kAutoresetNextStep);
    c.edit(reply);
    service_->set_handshake(reply);
    auto remote = connect();
    ASSERT_FALSE(remote.has_value()) << c.message;
    EXPECT_EQ(remote.error().message(), c.message);
  }
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(RemoteEnvConnectTest, LocalSocketPathIsRefusedAsAnAddressBeforeAnyChannel) {
  auto remote = run(RemoteEnv::connect(wire::LocalSocketEndpoint{"/tmp/tavrel-env.sock"}));
  ASSERT_FALSE(remote.has_value());
  // An address error, unlike the connection error of the next test, tells the caller that this
  // kind of endpoint is not supported, so trying again will not help.
  EXPECT_EQ(remote.error(), wire::ServiceError::address(std::string(wire::kUnixSocketsUnsupportedText)));
}

TEST_F(RemoteEnvConnectTest, UnreachableEndpointIsAConnectionError) {
  // Relies on nothing listening on loopback port 1. The kind of error is checked and its text left
  // open.
  auto remote = run(RemoteEnv::connect(wire::UrlEndpoint{"127.0.0.1:1"}));
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(remote.error().is<wire::ServiceError::Connection>()) << remote.error().message();
}

TEST(RemoteEnvContractCheck, ObservationSpaceIsTestedFirst) {
  struct Case {
    bool observation;
    bool action;
    std::optional<std::string> error;
  };
  // The first row fixes the order: with both spaces absent, the message names observation_space.
  // The other rows would pass whichever check ran first.
  const Case cases[] = {
      {false, false, "remote env contract missing observation_space"},
      {false, true, "remote env contract missing observation_space"},
      {true, false, "remote env contract missing action_space"},
      {true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    wire::EnvContract contract;
    if (c.observation) contract.observation_space = testing::scripted_observation_space();
    if (c.action) contract.action_space = testing::scripted_action_space();
    auto checked = check_remote_contract(contract);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), wire::ServiceError::internal(*c.error));
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
}

}  // namespace remote_env_connect_test
}  // namespace tavrel::env
