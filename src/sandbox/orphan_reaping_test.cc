// Orphan reaping: the listing rows, and which containers go.
#include "sandbox/orphan_reaping.h"

#include "sandbox/container_run.h"
#include "sandbox/testing/docker_stub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace tavrel::sandbox {
namespace orphan_reaping_test {

TEST(ParseSandboxRow, Table) {
  const std::pair<std::string, std::optional<SandboxContainerRow>> rows[] = {
      {"abc|42|pid:[1]|running", SandboxContainerRow{"abc", 42, "pid:[1]", "running"}},
      {" abc | +42 |  | exited | extra", SandboxContainerRow{"abc", 42, std::nullopt, "exited"}},
      {"abc|42|exited", SandboxContainerRow{"abc", 42, std::nullopt, "exited"}},  // three fields: id, owner, state
      {"abc||pid:[1]|created", SandboxContainerRow{"abc", std::nullopt, "pid:[1]", "created"}},
      {"abc|x1|pid:[1]|exited", SandboxContainerRow{"abc", std::nullopt, "pid:[1]", "exited"}},
      {"abc|4294967296|n|exited", SandboxContainerRow{"abc", std::nullopt, "n", "exited"}},
      {"abc|+|n|exited", SandboxContainerRow{"abc", std::nullopt, "n", "exited"}},
      {"abc|42", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"|42|n|exited", std::nullopt},
      {"abc|42|n|", std::nullopt},
  };
  for (const auto& [line, row] : rows) EXPECT_EQ(parse_sandbox_row(line), row) << line;
}

TEST(ReapOrphans, WhichContainersGo) {
  const std::string self = std::to_string(::getpid());
  const std::string ns = owner_pid_namespace().value();
  const std::string listing =
      "own-exited|" + self + "|" + ns + "|exited\n" +
      "own-running|" + self + "|" + ns + "|running\n" +
      "ownerless-exited|||exited\n" +
      "ownerless-running|||Running\n" +
      "nonnumeric-created|abc|" + ns + "|created\n" +
      "gone|1001|" + ns + "|running\n" +
      "alive|1002|" + ns + "|exited\n" +
      "other-user|1003|" + ns + "|running\n" +
      "other-ns|1001|pid:[1]|exited\n" +
      "no-ns|1001||exited\n" +
      "short|1001\n" +
      "\n" +
      "three-fields|1001|exited\n";
  testing::DockerStub stub;
  stub.answer("ps", {listing});
  stub.answer("inspect", {"exited\n0\n"});
  stub.answer("rm", {""});
  std::vector<std::uint32_t> probed;
  const auto removed = reap_orphans([&](std::uint32_t pid) {
    probed.push_back(pid);
    if (pid == 1001) return ESRCH;
    if (pid == 1003) return EPERM;  // alive, another user's
    return 0;
  });
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  EXPECT_EQ(*removed, (std::vector<std::string>{"ownerless-exited", "nonnumeric-created", "gone"}));
  EXPECT_EQ(probed, (std::vector<std::uint32_t>{1001, 1002, 1003}));
  const auto calls = stub.calls();
  EXPECT_EQ(calls.at(0).argv,
            (std::vector<std::string>{"ps", "--all", "--no-trunc", "--filter", "label=tavrel.sandbox=1", "--format",
                                      "{{.ID}}|{{.Label \"tavrel.sandbox.owner-pid\"}}|{{.Label "
                                      "\"tavrel.sandbox.owner-pid-ns\"}}|{{.State}}"}));
  std::vector<std::string> rm_ids;
  for (const auto& c : calls) {
    if (c.argv.at(0) == "rm") rm_ids.push_back(c.argv.at(1));
  }
  EXPECT_EQ(rm_ids, *removed);
}

TEST(ReapOrphans, AFailedRemovalIsLeftOutAndTheRestGoOn) {
  testing::DockerStub stub;
  stub.answer("ps", {"a|||exited\nb|||exited\n"});
  stub.answer("inspect", {"exited\n0\n"});
  stub.answer("rm", {"", "device busy", 1});
  stub.answer("rm", {""});
  EXPECT_EQ(reap_orphans([](std::uint32_t) { return 0; }).value(), (std::vector<std::string>{"b"}));
}

TEST(ReapOrphans, EmptyListingAndListingFailures) {
  {
    testing::DockerStub stub;
    stub.answer("ps", {"\n"});
    EXPECT_TRUE(reap_orphans([](std::uint32_t) -> int { ADD_FAILURE() << "nothing to probe"; return 0; })->empty());
    EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"ps"}));
  }
  testing::DockerStub stub;
  stub.answer("ps", {"", " Cannot connect to the Docker daemon \n", 1});
  EXPECT_EQ(reap_orphans().error().full_text(), "docker ps failed: Cannot connect to the Docker daemon");
}

TEST(ProbeOwnerWithKill, OnlyRealProcessIdsAreSignalled) {
  EXPECT_EQ(probe_owner_with_kill(static_cast<std::uint32_t>(::getpid())), 0);
  EXPECT_EQ(probe_owner_with_kill(0), ESRCH) << "0 would test our own process group";
  EXPECT_EQ(probe_owner_with_kill(4294967295u), ESRCH) << "would be kill(-1, 0)";
  EXPECT_EQ(probe_owner_with_kill(4194304u + 7u), ESRCH) << "above any pid_max";
}

}  // namespace orphan_reaping_test
}  // namespace tavrel::sandbox
