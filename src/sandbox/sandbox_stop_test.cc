// The container id check of sandbox_stop against a stub `docker`: ids that
// cannot name a container never reach Docker, every name or id does.
#include "sandbox/sandbox_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/testing/docker_stub.h"

namespace tavrel::sandbox {
namespace sandbox_stop_test {

using testing::StubAnswer;

TEST(SandboxStop, AnIdThatCannotNameAContainerIsRefusedBeforeAnyDockerCall) {
  for (const std::string id : {"", "--help", "-f", ".hidden", "_x", "a b", "a/b", "a:latest", "cid\n", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(id);
    testing::DockerStub stub;
    auto stopped = sandbox_stop(id);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, SandboxErrorKind::InvalidOption);
    EXPECT_EQ(stopped.error().text(),
              "invalid sandbox option: container_id must be a container name or id, got '" + id + "'");
    EXPECT_TRUE(stub.calls().empty());
  }
}

TEST(SandboxStop, EveryContainerNameOrIdReachesDockerAsItIs) {
  const std::vector<std::string> ids = {"a", "7", "cid-1", "Web_1.blue-2", "tavrel-sandbox-cartpole-v1-0123456789ab",
                                        std::string(64, 'f')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    testing::DockerStub stub;
    stub.answer("inspect", StubAnswer{"", "Error: No such object: " + id + "\n", 1});
    auto stopped = sandbox_stop(id);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().text();
    const std::vector<testing::StubCall> calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv.back(), id);
  }
}

TEST(SandboxStop, OnlyAContainerLabelledAsASandboxIsStopped) {
  struct Case {
    std::string label;  // what `docker inspect` prints for the label
    bool stopped;
  };
  for (const Case& c : {Case{"<no value>", false}, Case{"0", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.label);
    testing::DockerStub stub;
    stub.answer("inspect", StubAnswer{c.label + "\n"});
    stub.answer("inspect", StubAnswer{"running\n0\n\n"});
    stub.answer("stop", StubAnswer{"web\n"});
    stub.answer("rm", StubAnswer{"web\n"});
    auto stopped = sandbox_stop("web");
    EXPECT_EQ(stopped.has_value(), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"inspect", "inspect", "stop", "rm"}));
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().kind, SandboxErrorKind::InvalidOption);
      EXPECT_EQ(stopped.error().text(),
                "invalid sandbox option: container web is not a tavrel sandbox (no tavrel.sandbox=1 label); it was "
                "left as it is");
      EXPECT_EQ(stub.subcommands(), std::vector<std::string>{"inspect"});
    }
  }
}

}  // namespace sandbox_stop_test
}  // namespace tavrel::sandbox
