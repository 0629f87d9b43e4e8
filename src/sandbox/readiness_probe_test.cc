// The readiness probe against in-process environment servers: a scripted
// one for every kind of reply, and the real service, whose single session
// must still be free after the probe.
#include "sandbox/readiness_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/client/env_client.h"
#include "env/server/env_server.h"
#include "env/testing/fake_vector_env.h"
#include "env/testing/scripted_env_service.h"
#include "spaces/value_test_support.h"
#include "wire/grpc_server_fixture.h"
#include "wire/handshake.h"
#include "wire/leaf_codec.h"

namespace tavrel::sandbox {
namespace readiness_probe_test {

namespace env_pb = wire::env_pb;
using env::testing::good_reply;

// Runs the probe against a scripted server, so a test sets the reply first and can then examine
// what the server received.
class ReadinessProbe : public env::testing::ScriptedServerFixture {
 protected:
  std::expected<void, wire::WireError> probe() { return run(probe_readiness("tcp://" + host_port())); }
};

TEST_F(ReadinessProbe, RepliesThisBuildCannotUseAreHandshakeRefusals) {
  struct Row {
    const char* what;
    env_pb::HandshakeResponse reply;
    std::string message;
  };
  // The parameter is generic because every lambda in the table has its own type. Each call starts
  // from a fresh good_reply(), so a row differs from a usable reply only by its own change.
  auto reply = [](auto change) {
    env_pb::HandshakeResponse r = good_reply();
    change(r);
    return r;
  };
  const std::vector<Row> rows = {
      {"no base", reply([](auto& r) { r.base.reset(); }), "handshake response missing base"},
      {"incompatible with a message", reply([](auto& r) {
         r.base->compatible = false;
         r.base->error_message = "peer generation tavrel-wire-v0";
       }),
       "peer generation tavrel-wire-v0"},
      {"incompatible without a message", reply([](auto& r) { r.base->compatible = false; }), ""},
      {"no contract", reply([](auto& r) { r.env_contract.reset(); }), "no env_contract in response"},
      {"contract without spaces", reply([](auto& r) {
         // With both spaces missing, the message names the observation space, which pins the order
         // of the checks.
         r.env_contract->spec->observation_space.reset();
         r.env_contract->spec->action_space.reset();
       }),
       "env_contract missing observation_space"},
      {"our edition not offered", reply([](auto& r) {
         // Neither edition equals the supported one; the second is a near miss that ends in rc.7
         // where rc.8 is needed. Its leading blank is kept in the message, which is why two spaces
         // follow the comma there.
         r.base->supported_workflow_editions = {"2025.01-0.0.9", " 2026.06-0.1.0-rc.7"};
       }),
       "no mutual workflow edition with the env: env offered [2025.01-0.0.9,  2026.06-0.1.0-rc.7], this runtime "
       "supports [2026.06-0.1.0-rc.8]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The scripted reply is replaced before the probe runs, so one server serves the whole table.
    service_->set_handshake(row.reply);
    auto result = probe();
    ASSERT_FALSE(result.has_value());
    // The row gives the reason alone; the prefix is common to handshake refusals. A peer that
    // sends no message leaves the text ending right after the prefix.
    EXPECT_EQ(result.error().message(), "protocol error: handshake failed: " + row.message);
    EXPECT_TRUE(is_handshake_refusal(result.error()));
  }
}

TEST_F(ReadinessProbe, OneHandshakeAndNothingElse) {
  // The edition offered only with blanks around it still counts, and the
  // lane count is not looked at.
  env_pb::HandshakeResponse reply = good_reply(/*num_envs=*/0);
  // Blanks and a tab surround the edition to show that offers are trimmed before they are
  // compared.
  reply.base->supported_workflow_editions = {"  " + std::string(wire::kWorkflowEdition) + "\t"};
  service_->set_handshake(reply);
  auto result = probe();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // One call in total, with no Join and no Shutdown, is what leaves the server's session free and
  // the server running.
  EXPECT_EQ(service_->calls(), 1u);
  EXPECT_EQ(service_->join_calls.load(), 0);
  EXPECT_TRUE(service_->shutdown_requests().empty());
  // No token: the call carries no authorization metadata.
  std::lock_guard lock(service_->mutex);
  // The size is asserted fatally because the lines below index the first element.
  ASSERT_EQ(service_->received.size(), 1u);
  for (const auto& [key, value] : service_->received[0].metadata) EXPECT_NE(key, "authorization");
  ASSERT_TRUE(service_->received[0].message.base.has_value());
  // The request offers exactly one edition, the one this build speaks.
  EXPECT_EQ(service_->received[0].message.base->supported_workflow_editions,
            std::vector<std::string>{std::string(wire::kWorkflowEdition)});
}

TEST_F(ReadinessProbe, AServerNotReadyYetIsNotARefusal) {
  // An Unavailable status is a transport error and not a HandshakeFailed protocol error, so it
  // must not be taken for the final kind of failure.
  service_->push(std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unavailable, "warming up", {}}));
  auto result = probe();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "transport error: server unavailable: warming up");
  EXPECT_FALSE(is_handshake_refusal(result.error()));

  // An address with an unsupported scheme fails as well, and this too must not count as a refusal,
  // since no server answered.
  auto bad_address = run(probe_readiness("unix:///tmp/x"));
  ASSERT_FALSE(bad_address.has_value());
  EXPECT_FALSE(is_handshake_refusal(bad_address.error()));
}

// The real environment service around a fake backend.
class ReadinessProbeRealServer : public wire::testing::GrpcServerFixture {
 protected:
  ReadinessProbeRealServer()
      : GrpcServerFixture({.name_prefix = "probe-test", .worker_threads = 2, .blocking_threads = 1}) {}

  void SetUp() override {
    // The backend and the contract below describe the same environment: one lane, with discrete
    // spaces built by the same call. Change them together.
    auto backend = std::make_unique<env::testing::FakeVectorEnv>(1, spaces::testing::discrete_record(2),
                                                                 spaces::testing::discrete_record(2),
                                                                 spaces::ValueTree::discrete(0));
    wire::EnvContract contract;
    contract.id = "fake-env";
    contract.action_space = spaces::testing::discrete_record(2);
    contract.observation_space = spaces::testing::discrete_record(2);
    contract.num_envs = 1;
    env::EnvServerSpec spec;
    spec.backend = std::move(backend);
    spec.contract = std::move(contract);
    // Port 0 lets the system choose a free port, so the real number is known only after bind and
    // is then stored in port_.
    spec.address = "127.0.0.1:0";
    auto bound = env::EnvServer::bind(runtime_->executor(), std::move(spec));
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = bound->port();
    // The server is moved into an optional because it can be created only by a successful bind;
    // the port is read before the move.
    server_object_.emplace(std::move(*bound));
  }

  void TearDown() override {
    // The server runs on the executor of runtime_, so it is stopped before the base class tears
    // down. The test for a value is needed because TearDown also runs after a failed assertion in
    // SetUp, when no server exists.
    if (server_object_) server_object_->stop();
    GrpcServerFixture::TearDown();
  }

  std::optional<env::EnvServer> server_object_;
};

// Proves that a probe leaves nothing behind by using the server in earnest afterwards: two probes,
// then a client that resets and steps the environment.
TEST_F(ReadinessProbeRealServer, AProperServerIsReadyAndItsSessionStaysFree) {
  const std::string address = "tcp://" + host_port();
  auto ready = run(probe_readiness(address));
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  ASSERT_TRUE(run(probe_readiness(address)).has_value()) << "probes may repeat";

  auto client = run(env::EnvClient::connect(address, ""));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto handshake = run(client->handshake());
  ASSERT_TRUE(handshake.has_value()) << handshake.error().message();
  // The reset needs the server's single session, so it would fail if one of the probes still held
  // it.
  auto reset = run(client->reset({}));
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  env_pb::StepRequest step;
  // The vector holds one action for the one lane, and the reply must accordingly carry one reward.
  const std::vector<spaces::ValueTree> actions = {spaces::ValueTree::discrete(1)};
  step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
  auto stepped = run(client->step(step));
  ASSERT_TRUE(stepped.has_value()) << stepped.error().message();
  EXPECT_EQ(stepped->rewards.size(), 1u);
}

}  // namespace readiness_probe_test
}  // namespace tavrel::sandbox
