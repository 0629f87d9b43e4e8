// RemoteEnv::connect and the lane count a server reports: the handle is
// sized by it, so a count past the limit is refused before anything is
// allocated per lane.
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_lane_limit_test {

using testing::scripted_handshake;
using testing::ScriptedRemoteFixture;

class RemoteEnvLaneLimitTest : public ScriptedRemoteFixture {};

TEST_F(RemoteEnvLaneLimitTest, LaneCountsPastTheLimitAreRefusedNamingTheValueAndTheLimit) {
  struct Case {
    std::uint32_t num_envs;
    bool accepted;
  };
  const Case cases[] = {
      {1'048'576, true},       // the limit itself
      {1'048'577, false},      // one lane more
      {4'294'967'295, false},  // the largest count the wire can carry
  };
  for (const auto& c : cases) {
    service_->set_handshake(scripted_handshake(c.num_envs, wire::kAutoresetNextStep));
    const auto started = std::chrono::steady_clock::now();
    auto remote = connect();
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.accepted) {
      ASSERT_TRUE(remote.has_value()) << c.num_envs << ": " << remote.error().message();
      EXPECT_EQ(remote->num_envs(), c.num_envs);
      EXPECT_EQ(remote->episode_ids().size(), c.num_envs);
      continue;
    }
    ASSERT_FALSE(remote.has_value()) << c.num_envs;
    const std::string text = "remote env contract num_envs " + std::to_string(c.num_envs) +
                             " exceeds the limit of 1048576 lanes";
    EXPECT_EQ(remote.error(), wire::ServiceError::internal(text));
    EXPECT_EQ(remote.error().message(), "internal error: " + text);
    // Four billion episode ids would take minutes and a hundred GiB; the
    // refusal takes a handshake.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.num_envs;
  }
}

}  // namespace remote_env_lane_limit_test
}  // namespace tavrel::env
