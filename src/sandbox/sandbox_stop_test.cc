// The container id check of sandbox_stop against a stub `docker`: ids that
// cannot name a container never reach Docker, every name or id does.
#include "sandbox/sandbox_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/inspect_json.h"

namespace tavrel::sandbox {
namespace sandbox_stop_test {

using testing::StubAnswer;

TEST(SandboxStop, AnIdThatCannotNameAContainerIsRefusedBeforeAnyDockerCall) {
  // Each pair holds an id and its debug-quoted form as the error must show it. The last id is
  // built with an explicit length of 3, because a plain literal would end at the NUL and become
  // the valid id "a".
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"", "\"\""}, {"--help", "\"--help\""}, {"-f", "\"-f\""}, {".hidden", "\".hidden\""}, {"_x", "\"_x\""},
      {"a b", "\"a b\""}, {"a/b", "\"a/b\""}, {"a:latest", "\"a:latest\""}, {"cid\n", "\"cid\\n\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      // Escapes, carriage returns and C1 controls never reach a terminal raw.
      {"x\x1b[2Jy\r\xc2\x9b", "\"x\\u{1b}[2Jy\\r\\u{9b}\""}, {std::string("a\0b", 3), "\"a\\0b\""}};
  for (const auto& [id, quoted] : ids) {
    SCOPED_TRACE(id);
    // A new stub for each id, so the recorded calls belong to this id alone.
    testing::DockerStub stub;
    auto stopped = sandbox_stop(id);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, SandboxErrorKind::InvalidOption);
    EXPECT_EQ(stopped.error().text(),
              "invalid sandbox option: container_id must be a container name or id, got " + quoted);
    // The stub records a call before it looks for an answer, so even an unanswered call, which
    // exits 97, would show up here.
    EXPECT_TRUE(stub.calls().empty());
  }
}

TEST(SandboxStop, EveryContainerNameOrIdReachesDockerAsItIs) {
  // The shortest form, one letter or one digit, up to 64 characters, with each permitted
  // punctuation mark in between.
  const std::vector<std::string> ids = {"a", "7", "cid-1", "Web_1.blue-2", "tavrel-sandbox-cartpole-v1-0123456789ab",
                                        std::string(64, 'f')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    testing::DockerStub stub;
    // The failed inspect stands for an unknown container, which sandbox_stop treats as success, so
    // the run ends after one call and needs no answers for stop or rm.
    stub.answer("container inspect", StubAnswer{"[]\n", "Error: No such container: " + id + "\n", 1});
    auto stopped = sandbox_stop(id);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().text();
    const std::vector<testing::StubCall> calls = stub.calls();
    // Fatal on a mismatch, since calls[0] below needs an element.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv.back(), id);
  }
}

TEST(SandboxStop, OnlyAContainerLabelledAsASandboxIsStopped) {
  struct Case {
    std::optional<std::vector<std::pair<std::string, std::string>>> labels;
    bool stopped;
  };
  // The label's value must be exactly "1": "0" and "1\n" are refused just like a container without
  // labels.
  const std::vector<Case> cases = {{std::nullopt, false},
                                   {{{{"tavrel.sandbox", "0"}}}, false},
                                   {{{{"tavrel.sandbox", "1\n"}}}, false},
                                   {testing::sandbox_labels(), true}};
  for (const Case& c : cases) {
    testing::DockerStub stub;
    // The caller says "web" while inspect reports "web-full", so name and full id differ. This one
    // answer repeats for a second inspect.
    stub.answer("container inspect", StubAnswer{testing::inspect_json({{"web-full", "running", c.labels}})});
    // Answered in the refused cases too, so a wrong stop would run through and fail the checks
    // below.
    stub.answer("stop", StubAnswer{"web\n"});
    stub.answer("rm", StubAnswer{"web\n"});
    auto stopped = sandbox_stop("web");
    EXPECT_EQ(stopped.has_value(), c.stopped);
    if (c.stopped) {
      // sandbox_stop inspects once to check the label; the second inspect comes from
      // stop_container, ahead of the stop and the removal.
      EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"container inspect", "container inspect", "stop", "rm"}));
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().kind, SandboxErrorKind::InvalidOption);
      EXPECT_EQ(stopped.error().text(),
                "invalid sandbox option: container web is not a tavrel sandbox (no tavrel.sandbox=1 label); it was "
                "left as it is");
      // One inspect and nothing after it: the refusal comes before stop_container.
      EXPECT_EQ(stub.subcommands(), std::vector<std::string>{"container inspect"});
    }
  }
}

}  // namespace sandbox_stop_test
}  // namespace tavrel::sandbox
