// Connecting a remote model route: address forms against the real model
// server, contract refusals before any call, handshake outcomes of a
// scripted server, the token, the edition floor and a refused port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "model/client/remote_model.h"
#include "model/client/testing/model_server_fixture.h"
#include "model/client/testing/scripted_model_service.h"
#include "spaces/value_test_support.h"
#include "wire/handshake.h"

namespace tavrel::model {
namespace remote_model_connect_test {

using namespace std::chrono_literals;
using Connected = std::expected<RemoteModel, wire::ServiceError>;

// The default of one lane is the only count this suite connects with over the scripted service.
// The refusal test passes 3 to trip the lane check while everything else stays valid.
wire::EnvContract discrete_contract(std::uint32_t num_envs = 1) {
  wire::EnvContract contract;
  contract.id = "scripted-env";
  contract.observation_space = spaces::testing::discrete_record(5);
  contract.action_space = spaces::testing::discrete_record(5);
  contract.num_envs = num_envs;
  return contract;
}

class RemoteModelRealServerTest : public testing::ModelServerFixture {};

TEST_F(RemoteModelRealServerTest, EveryAddressFormKeepsTheTcpTextAndEachRouteHasItsOwnIds) {
  start_model_server_with();
  const std::string port = std::to_string(port_);
  // The expected text for all three forms. The route reports the normalised address, so the bare
  // and the http form must both come back as tcp.
  const std::string tcp = "tcp://127.0.0.1:" + port;
  std::vector<std::string> session_ids;
  std::vector<std::string> env_ids;
  // Each pass opens a route of its own against the one server and copies its ids out, because the
  // route is gone when the pass ends.
  for (const std::string& address : {tcp, "127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    // num_envs 0 counts as one lane.
    auto route = run(remote_model_connect(address, unit_box_contract(0)));
    ASSERT_TRUE(route.has_value()) << address << ": " << route.error().message();
    EXPECT_EQ(route->address(), tcp) << address;
    EXPECT_EQ(route->client().state(), ModelConnectionState::Handshaked);
    EXPECT_EQ(route->env_contract().num_envs, 1u);
    EXPECT_EQ(route->workflow_edition(), wire::supported_editions().front());
    const std::string& session = route->session_id();
    // "remote-model-" is 13 characters and a UUID's text is 36, so the whole id is 49 long. This
    // check also has to pass before the fixed positions below may be indexed.
    ASSERT_EQ(session.size(), 13u + 36u) << session;
    EXPECT_TRUE(session.starts_with("remote-model-")) << session;
    // UUID text groups its digits 8-4-4-4-12. The third group starts at 8+1+4+1 = 14 with the
    // version digit and the fourth at 14+4+1 = 19 with the variant, which is one of 8, 9, a or b.
    EXPECT_EQ(session[13 + 14], '4') << "a version-4 id: " << session;
    EXPECT_NE(std::string("89ab").find(session[13 + 19]), std::string::npos) << session;
    EXPECT_EQ(route->env_id().size(), 36u);
    session_ids.push_back(session);
    env_ids.push_back(route->env_id());
  }
  // std::unique only drops neighbours that are equal, so the ids are sorted first. It returns the
  // end iterator exactly when no two ids were the same.
  std::sort(session_ids.begin(), session_ids.end());
  std::sort(env_ids.begin(), env_ids.end());
  EXPECT_EQ(std::unique(session_ids.begin(), session_ids.end()), session_ids.end());
  EXPECT_EQ(std::unique(env_ids.begin(), env_ids.end()), env_ids.end());
}

TEST_F(RemoteModelRealServerTest, ARouteTokenServerRefusesARouteWithoutOne) {
  start_model_server_with("secret");
  // This form of connect takes no token argument, so the server's token check is what ends it. The
  // second attempt names the editions and the token explicitly.
  auto route = run(remote_model_connect(host_port(), unit_box_contract()));
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().message(), "connection error: Unauthenticated: invalid route token");
  // The same server with its token lets the route in.
  auto admitted = run(RemoteModel::connect(host_port(), unit_box_contract(), wire::supported_editions(), "secret"));
  EXPECT_TRUE(admitted.has_value()) << admitted.error().message();
}

// A TCP port on 127.0.0.1 that was bound and closed again: it refuses.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. The number has to be read
  // back from the socket before it is closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order. Without the swap, port 8080 would read as 36895 on a
  // little-endian machine.
  return ntohs(addr.sin_port);
}

class RemoteModelScriptedConnectTest : public testing::ScriptedModelServerFixture {
 protected:
  // The server's address and the client's own edition list are fixed here, so a test varies only
  // the contract and the token. An empty token means the authorization entry is left out of the
  // metadata.
  Connected connect(wire::EnvContract contract, std::string token = "") {
    return run(RemoteModel::connect(host_port(), std::move(contract), wire::supported_editions(), std::move(token)));
  }
};

TEST_F(RemoteModelScriptedConnectTest, ContractsARouteCannotDriveAreRefusedBeforeAnyCall) {
  // Both spaces are missing here, yet the expected message names the observation space, which pins
  // the order of the checks. The second contract lacks only the action space and so reaches the
  // next check.
  auto no_spaces = discrete_contract();
  no_spaces.observation_space.reset();
  no_spaces.action_space.reset();
  auto no_action = discrete_contract();
  no_action.action_space.reset();
  struct Case {
    wire::EnvContract contract;
    std::string message;
  };
  const Case cases[] = {
      {discrete_contract(3),
       "internal error: RemoteModel drives a single env, but the env contract reports num_envs=3; use num_envs=1 "
       "(this client sends one observation per predict on lane 0)"},
      {no_spaces, "internal error: env contract missing observation_space"},
      {no_action, "internal error: env contract missing action_space"},
  };
  for (const auto& c : cases) {
    auto route = connect(c.contract);
    ASSERT_FALSE(route.has_value()) << c.message;
    EXPECT_EQ(route.error().message(), c.message);
  }
  // The contract is a good one, so only the address form can cause this refusal, and the error
  // kind has to say so.
  auto bad_address = run(remote_model_connect("unix:///tmp/model.sock", discrete_contract()));
  ASSERT_FALSE(bad_address.has_value());
  EXPECT_TRUE(bad_address.error().is<wire::ServiceError::Address>());
  // The counters cover all four attempts above. Zero on both shows that the refusals came from the
  // client and not from the scripted server.
  EXPECT_EQ(service_->handshake_calls(), 0u);
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(RemoteModelScriptedConnectTest, HandshakeRepliesThatEndTheConnect) {
  wire::model_pb::HandshakeResponse incompatible;
  // The reply has a base but gives no reason for being incompatible, so the expected message stops
  // right after its last colon and space.
  incompatible.base.emplace();
  incompatible.base->compatible = false;
  struct Case {
    testing::ModelHandshakeOutcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {incompatible, "internal error: handshake failed: "},
      {wire::model_pb::HandshakeResponse{}, "internal error: handshake failed: handshake response missing base"},
      // Answered with no message at all.
      {std::unexpected(wire::GrpcStatus{wire::GrpcCode::Ok, "", {}}),
       "connection error: Internal: Missing response message."},
      {std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unavailable, "draining", {}}),
       "connection error: draining"},
  };
  for (const auto& c : cases) {
    // The outcome is replaced before every connect, because the handshake is answered during that
    // call.
    service_->set_handshake(c.outcome);
    auto route = connect(discrete_contract());
    ASSERT_FALSE(route.has_value()) << c.message;
    EXPECT_EQ(route.error().message(), c.message);
  }
  EXPECT_EQ(service_->join_calls.load(), 0) << "no Join stream after a failed handshake";
}

TEST_F(RemoteModelScriptedConnectTest, NoCommonEditionFailsAtTheFloorAndReleasesTheJoinStream) {
  auto reply = testing::good_model_handshake();
  // Only the model's side of the edition match is changed. The env and runtime lists in the
  // expected message both hold the client's own edition.
  reply.base->supported_workflow_editions = {"2020.01-0.0.1"};
  service_->set_handshake(reply);
  auto route = connect(discrete_contract());
  ASSERT_FALSE(route.has_value());
  const std::string edition = wire::supported_editions().front();
  EXPECT_EQ(route.error().message(),
            "internal error: handshake failed: no mutual workflow edition across env, model, and runtime: env=[\"" +
                edition + "\"], model=[\"2020.01-0.0.1\"], runtime=[\"" + edition +
                "\"]; the runtime re-frames env<->model traffic, so a session can only run at an edition all three "
                "support");
  // The editions are compared after the Join stream is open, so one join is counted here, unlike
  // after a handshake reply that fails outright. That is why the failure must also end the stream.
  EXPECT_EQ(service_->join_calls.load(), 1);
  // The server learns of the ended stream some time after connect has returned, so the count is
  // polled every 2 ms. The loop stops at the first end or after two seconds, and the check below
  // then decides.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (service_->join_ends.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(service_->join_ends.load(), 1) << "the server saw the client end its side";
}

TEST_F(RemoteModelScriptedConnectTest, TheTokenTravelsOnBothCallsAndAnUnsendableOneOnNeither) {
  {
    // This connect comes first, so its metadata is entry 0 in both lists. The one without a token
    // is entry 1.
    auto route = connect(discrete_contract(), "tok");
    ASSERT_TRUE(route.has_value()) << route.error().message();
  }
  {
    auto route = connect(discrete_contract());
    ASSERT_TRUE(route.has_value()) << route.error().message();
  }
  std::vector<wire::GrpcMetadata> handshakes;
  {
    // The handshake list is read straight from the service's field, so it is copied under the
    // service's mutex and checked after the lock is released.
    std::lock_guard lock(service_->mutex);
    handshakes = service_->handshake_metadata;
  }
  auto joins = service_->join_metadata_seen();
  ASSERT_EQ(handshakes.size(), 2u);
  ASSERT_EQ(joins.size(), 2u);
  for (const auto* metadata : {&handshakes[0], &joins[0]}) {
    auto found = metadata->find("authorization");
    ASSERT_NE(found, metadata->end());
    // The value is the bare token, with no scheme such as "Bearer" in front of it.
    EXPECT_EQ(found->second, "tok");
  }
  // The key itself must be absent. An entry with an empty value would count as 1 and fail.
  EXPECT_EQ(handshakes[1].count("authorization"), 0u);
  EXPECT_EQ(joins[1].count("authorization"), 0u);

  // A newline, a tab and a non-ASCII letter in UTF-8: none of these bytes is printable ASCII,
  // which plain gRPC metadata values are limited to.
  for (const std::string token : {"a\nb", "a\tb", "caf\xc3\xa9"}) {
    auto refused = connect(discrete_contract(), token);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid address: invalid token");
  }
  // The two calls are those of the connects at the top, so the three refused tokens added none.
  EXPECT_EQ(service_->handshake_calls(), 2u) << "nothing sent with an unsendable token";
}

TEST_F(RemoteModelScriptedConnectTest, AClosedPortFailsFastWithAConnectionError) {
  const auto started = std::chrono::steady_clock::now();
  auto route = run(remote_model_connect("127.0.0.1:" + std::to_string(closed_port()), discrete_contract()));
  ASSERT_FALSE(route.has_value());
  EXPECT_TRUE(route.error().is<wire::ServiceError::Connection>()) << route.error().message();
  // The limit tells a refusal reported at once from a connect that keeps retrying or waits out a
  // long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace remote_model_connect_test
}  // namespace tavrel::model
