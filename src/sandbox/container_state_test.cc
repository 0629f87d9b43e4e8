// Published ports, container states, stops and removals against the stub
// docker.
#include "sandbox/container_removal.h"
#include "sandbox/container_state.h"

#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/inspect_json.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace container_state_test {

using testing::StubAnswer;

// Each row pairs one answer of the stub, given as output, error text and exit status, with the
// port or the full failure text that must come of it.
TEST(PublishedPort, Table) {
  struct Row {
    StubAnswer answer;
    std::optional<std::uint16_t> port;
    std::string error;
  };
  // In the third row "garbage" has no colon and is skipped, while the plus sign and the spaces
  // around 49161 do not hinder the parse. In the fourth, 70000 is above 65535 and "x" is no
  // number, so no line is left and the error carries the whole output, line feeds included.
  const std::vector<Row> rows = {
      {{"0.0.0.0:49153\n[::]:49153\n"}, 49153, ""},
      {{"127.0.0.1:49160\n"}, 49160, ""},
      {{"garbage\n127.0.0.1: +49161 \n"}, 49161, ""},
      {{"127.0.0.1:70000\n[::]:x\n"}, std::nullopt,
       "could not parse published port from docker port output: 127.0.0.1:70000\n[::]:x\n"},
      {{""}, std::nullopt, "could not parse published port from docker port output: "},
      {{"", "Error: No public port '50051/tcp' published\n", 1}, std::nullopt,
       "docker port failed: Error: No public port '50051/tcp' published"},
  };
  for (const Row& row : rows) {
    // A new stub for each row makes call 0 below the call of that row.
    testing::DockerStub stub;
    stub.answer("port", row.answer);
    const auto port = published_port("cid");
    if (row.port) {
      ASSERT_TRUE(port.has_value()) << port.error().full_text();
      EXPECT_EQ(*port, *row.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().full_text(), row.error);
    }
    // Holds for the failing rows too, since the command runs before anything is parsed.
    EXPECT_EQ(stub.calls().at(0).argv, (std::vector<std::string>{"port", "cid", "50051"}));
  }
}

TEST(ContainerState, Table) {
  struct Row {
    StubAnswer answer;
    // The two layers follow the return type. std::nullopt in a row leaves the outer one absent,
    // while std::optional<ContainerState>() is a present outer value with nothing in it: a
    // container Docker does not know.
    std::optional<std::optional<ContainerState>> state;  // outer absent: a failure
    std::string text;  // the state line, or the failure's full text
  };
  // The "dead" row has carriage returns, a negative code and an error of two lines, which must
  // come back joined by a plain line feed. The row with 137 has an error of spaces only, so its
  // state line ends after the code. A lone "exited" has no second line, and the code stays absent.
  const std::vector<Row> rows = {
      {{"running\n0\n\n"}, ContainerState{"running", 0, ""}, "container state: status=running, exit_code=0"},
      {{"exited\n\n\n"}, ContainerState{"exited", std::nullopt, ""}, "container state: status=exited, exit_code=unknown"},
      {{"dead\r\n-1\r\nout of memory\r\nsecond line\r\n"}, ContainerState{"dead", -1, "out of memory\nsecond line"},
       "container state: status=dead, exit_code=-1, error=out of memory\nsecond line"},
      {{"exited\n137\n   \n"}, ContainerState{"exited", 137, ""}, "container state: status=exited, exit_code=137"},
      {{"exited"}, ContainerState{"exited", std::nullopt, ""}, "container state: status=exited, exit_code=unknown"},
      {{"", "Error: No such object: cid\n", 1}, std::optional<ContainerState>(), ""},
      {{"", "Error response from daemon: No such container: cid", 1}, std::optional<ContainerState>(), ""},
      {{"", "permission denied\n", 1}, std::nullopt, "docker inspect failed: permission denied"},
      {{"\n0\n"}, std::nullopt, "docker inspect did not report container status"},
      {{"exited\nabc\n"}, std::nullopt,
       "docker inspect reported invalid container exit code: invalid digit found in string"},
  };
  for (const Row& row : rows) {
    // The rows have no title, so the stub's texts tell which one failed.
    SCOPED_TRACE(row.answer.out + row.answer.err);
    testing::DockerStub stub;
    stub.answer("inspect", row.answer);
    const auto state = container_state("cid");
    EXPECT_EQ(stub.calls().at(0).argv, (std::vector<std::string>{"inspect", "--format",
                                                                 "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}",
                                                                 "cid"}));
    // Failure rows end in this branch, because the checks below read the value of `state`.
    if (!row.state) {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().full_text(), row.text);
      continue;
    }
    ASSERT_TRUE(state.has_value()) << state.error().full_text();
    EXPECT_EQ(*state, *row.state);
    // A container Docker does not know has no state line, so the text of such a row is not
    // compared.
    if (*state) {
      EXPECT_EQ(container_state_line(**state), row.text);
    }
  }
}

// "Exited" gives nothing because the status is compared with its case. The last two rows, an
// unknown container and a failed command, both give nothing as well, so the result does not tell
// them apart.
TEST(StoppedContainerSummary, OnlyExitedOrDeadGiveALine) {
  const std::pair<StubAnswer, std::optional<std::string>> rows[] = {
      {{"exited\n1\n"}, "container state: status=exited, exit_code=1"},
      {{"dead\n\n"}, "container state: status=dead, exit_code=unknown"},
      {{"running\n0\n"}, std::nullopt},
      {{"Exited\n0\n"}, std::nullopt},
      {{"", "No such container", 1}, std::nullopt},
      {{"", "boom", 1}, std::nullopt},
  };
  for (const auto& [answer, line] : rows) {
    testing::DockerStub stub;
    stub.answer("inspect", answer);
    EXPECT_EQ(stopped_container_summary("cid"), line) << answer.out;
  }
}

// Runs stop_container against scripted answers and checks the sequence of docker subcommands as
// well as the outcome. A row therefore also fails on one step too many, such as an rm after a
// failed stop.
TEST(StopContainer, Table) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, StubAnswer>> answers;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  // Answers the inspection with a container that passes the label check; the rows using it differ
  // in the status.
  const auto sandbox = [](const char* status) { return StubAnswer{testing::sandbox_inspect_json("cid-full", status)}; };
  // Only "running" leads to a stop: the "exited" and "created" rows go from the inspection
  // straight to rm. The last two rows end after the inspection, whatever the status, and their
  // error names the caller's "cid", not the full id. For the failed stop, the spaces and line feed
  // around "daemon busy" must be trimmed away.
  const std::vector<Row> rows = {
      {"an unknown container is gone already", {{"container inspect", {"[]\n", "Error: No such container: cid", 1}}}, {"container inspect"},
       ""},
      {"an exited container is only removed", {{"container inspect", sandbox("exited")}, {"rm", {"cid\n"}}}, {"container inspect", "rm"}, ""},
      {"a running one is stopped, then removed",
       {{"container inspect", sandbox("running")}, {"stop", {"cid\n"}}, {"rm", {"cid\n"}}}, {"container inspect", "stop", "rm"}, ""},
      {"a stop that finds no such container still removes",
       {{"container inspect", sandbox("running")}, {"stop", {"", "Error: No such container: cid", 1}}, {"rm", {"", "", 0}}},
       {"container inspect", "stop", "rm"}, ""},
      {"a failed stop does not remove",
       {{"container inspect", sandbox("running")}, {"stop", {"", "  daemon busy \n", 1}}}, {"container inspect", "stop"},
       "docker stop failed: daemon busy"},
      {"a removal that finds nothing is success", {{"container inspect", sandbox("created")}, {"rm", {"", "No such object", 1}}},
       {"container inspect", "rm"}, ""},
      {"a failed removal", {{"container inspect", sandbox("exited")}, {"rm", {"", "in use\n", 1}}}, {"container inspect", "rm"},
       "docker rm failed: in use"},
      {"an inspect failure passes through", {{"container inspect", {"", "boom", 1}}}, {"container inspect"}, "docker inspect failed: boom"},
      {"a container without the sandbox label is left",
       {{"container inspect", {testing::inspect_json({{"cid-full", "running", std::nullopt}})}}}, {"container inspect"},
       "container cid is not a tavrel sandbox (no tavrel.sandbox=1 label); it was left as it is"},
      {"so is one whose label is not 1",
       {{"container inspect", {testing::inspect_json({{"cid-full", "exited", {{{"tavrel.sandbox", "yes"}}}}})}}}, {"container inspect"},
       "container cid is not a tavrel sandbox (no tavrel.sandbox=1 label); it was left as it is"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    testing::DockerStub stub;
    for (const auto& [key, a] : row.answers) stub.answer(key, a);
    const auto stopped = stop_container("cid");
    // An EXPECT, so the outcome below is still checked when the sequence differs.
    EXPECT_EQ(stub.subcommands(), row.calls);
    if (row.error.empty()) {
      EXPECT_TRUE(stopped.has_value()) << stopped.error().full_text();
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().full_text(), row.error);
    }
  }
}

// The caller's "web" may reach the inspection only; stop and rm must get "cid-full" from the
// record it returned. A name can pass to another container between two commands, and that one's
// labels would not have been read.
TEST(StopContainer, ActsOnTheFullIdOfTheContainerItInspected) {
  testing::DockerStub stub;
  stub.answer("container inspect", {testing::sandbox_inspect_json("cid-full", "running")});
  stub.answer("stop", {""});
  stub.answer("rm", {""});
  ASSERT_TRUE(stop_container("web").has_value());
  const auto calls = stub.calls();
  // An ASSERT, because the lines below index three calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"container", "inspect", "web"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"stop", "cid-full"}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"rm", "cid-full"}));
}

TEST(RemoveContainer, OnlyASandboxIsRemoved) {
  {
    // The block ends this stub's life before the second one is made.
    testing::DockerStub stub;
    stub.answer("container inspect", {testing::inspect_json({{"cid-full", "created", std::nullopt}})});
    EXPECT_EQ(remove_container("cid").error().full_text(),
              "container cid is not a tavrel sandbox (no tavrel.sandbox=1 label); it was left as it is");
    // The inspection is the only command, so no rm was tried on the unlabelled container.
    EXPECT_EQ(stub.subcommands(), std::vector<std::string>{"container inspect"});
  }
  testing::DockerStub stub;
  stub.answer("container inspect", {testing::sandbox_inspect_json("cid-full", "created")});
  stub.answer("rm", {""});
  EXPECT_TRUE(remove_container("cid").has_value());
  // The exact list shows the full id in use and no force option. Being call 1, right after the
  // inspection, it also shows that no stop came between.
  EXPECT_EQ(stub.calls().at(1).argv, (std::vector<std::string>{"rm", "cid-full"}));
}

}  // namespace container_state_test
}  // namespace tavrel::sandbox
