// Building the service's context around a backend.
#include "env/server/internal/served_env.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace served_env_test {

// The lane count is the one thing the tests vary; the spaces and the value are fixed fillers that
// no check here looks at.
std::unique_ptr<testing::FakeVectorEnv> backend_of(std::uint64_t lanes) {
  return std::make_unique<testing::FakeVectorEnv>(lanes, spaces::testing::discrete_record(2),
                                                  spaces::testing::discrete_record(2),
                                                  spaces::ValueTree::discrete(0));
}

TEST(ServedEnv, TakesLanesFromTheBackendAndAutoresetFromTheContract) {
  wire::EnvContract contract;
  contract.id = "CartPole-v1";
  contract.autoreset_mode = wire::kAutoresetNextStep;
  // Differs from the backend's 4 lanes, so the num_envs check below shows which of the two sources
  // the constructor used.
  contract.num_envs = 9;  // what the handshake reports is the service's business
  // The contract is passed by name and therefore copied, which leaves the local one intact for the
  // comparison with served.contract.
  ServedEnv served(backend_of(4), contract, spaces::ValidationPolicy::Strict);
  EXPECT_EQ(served.num_envs, 4u);
  EXPECT_EQ(served.autoreset_mode, wire::kAutoresetNextStep);
  EXPECT_EQ(served.contract, contract);
  EXPECT_EQ(served.policy, spaces::ValidationPolicy::Strict);
  EXPECT_TRUE(served.warned.empty());
  EXPECT_EQ(served.response_timing, wire::JoinTiming{});
}

TEST(ServedEnv, ALaneCountBeyondThirtyTwoBitsIsClamped) {
  // 2^40 has its low 32 bits all clear, so plain narrowing would give 0 lanes; the expected
  // maximum can only come from clamping.
  ServedEnv served(backend_of(std::uint64_t{1} << 40), wire::EnvContract{}, spaces::ValidationPolicy::Warn);
  EXPECT_EQ(served.num_envs, std::numeric_limits<std::uint32_t>::max());
}

TEST(ServedEnv, TakingTheResponseTimingLeavesTheResetState) {
  ServedEnv served(backend_of(1), wire::EnvContract{}, spaces::ValidationPolicy::Warn);
  served.response_timing.user_ns = 5;
  // A lane skew of 0 is set on purpose: it must come back as a present zero, distinct from the
  // absent skew of an empty record.
  served.response_timing.lane_skew_ns = 0;
  const wire::JoinTiming taken = served.take_response_timing();
  EXPECT_EQ(taken.user_ns, 5u);
  EXPECT_EQ(taken.lane_skew_ns, std::optional<std::uint64_t>{0});
  EXPECT_EQ(served.response_timing, wire::JoinTiming{});
}

}  // namespace served_env_test
}  // namespace tavrel::env
