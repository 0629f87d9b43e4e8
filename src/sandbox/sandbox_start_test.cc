// The readiness wait and the sandbox start against a stub `docker` whose
// published port names an in-process listener: a scripted environment
// server, a socket that never speaks HTTP/2, or a port nobody listens on.
#include "sandbox/sandbox_start.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "env/testing/scripted_env_service.h"
#include "sandbox/readiness_wait.h"
#include "sandbox/sandbox_stop.h"
#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/inspect_json.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

namespace tavrel::sandbox {
namespace sandbox_start_test {

namespace fs = std::filesystem;
using env::testing::good_reply;
using testing::StubAnswer;

// A TCP socket on 127.0.0.1 that listens but never accepts: the kernel
// completes the connection, and nothing ever answers on it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation above, which asks the kernel for a free one.
    // getsockname then writes the chosen port back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A non-fatal failure, because the ASSERT macros return from the function and cannot be used
      // in a constructor.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    // The port in the address is in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    // The descriptor is -1 after close(), so it is not closed a second time here, when its number
    // might already belong to another file.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Still valid after close(), which is how a test gets hold of a port that nobody listens on.
  int port() const { return port_; }
  // Stops listening: the port then refuses connections.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Joins the scripted environment server of the base class with a stub docker. The base provides
// the server's port, the service object and the runtime; the helpers here script the stub and read
// back what it was asked.
class SandboxStart : public env::testing::ScriptedServerFixture {
 protected:
  // A stub answering a start that gets as far as the readiness wait, its
  // port pointing at `port`, the container in `state`.
  static void answer_up_to_the_wait(testing::DockerStub& stub, int port, const std::string& state = "running\n0\n\n") {
    // An empty list of containers: the reap before the start finds nothing to remove.
    stub.answer("ps", {""});
    // The image is found, so the start goes straight on to the run without a build.
    stub.answer("image inspect", {"sha256:image\n"});
    stub.answer("run", {"cid-1\n"});
    stub.answer("port", {"127.0.0.1:" + std::to_string(port) + "\n"});
    // The first line is the status and the second the exit code, so "exited\n1\n\n" stands for a
    // container that ended with code 1.
    stub.answer("inspect", {state});
    // The removal reads the state from this JSON, so it takes the same status: the text up to the
    // first newline, "running" or "exited".
    stub.answer("container inspect", {testing::sandbox_inspect_json("cid-1", state.substr(0, state.find('\n')))});
    stub.answer("logs", {"env server log line\n"});
    stub.answer("stop", {"cid-1\n"});
    stub.answer("rm", {"cid-1\n"});
  }

  static SandboxSource cartpole() { return parse_sandbox_source("CartPole-v1").value(); }

  // Returns the first matching call, or an empty vector if there was none, which a test can
  // compare against to show that a command was never run. The match is on the first word, so
  // "container inspect" is found as "container".
  static std::vector<std::string> args_of(const testing::DockerStub& stub, const std::string& subcommand) {
    for (const testing::StubCall& call : stub.calls()) {
      if (!call.argv.empty() && call.argv[0] == subcommand) return call.argv;
    }
    return {};
  }

  static std::string run_name(const std::vector<std::string>& argv) {
    const auto at = std::find(argv.begin(), argv.end(), "--name");
    // The second condition covers a "--name" at the very end, where there is no value to read.
    return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : "";
  }

  // Drives the wait alone, without a start around it, so a test can choose a short timeout.
  std::expected<void, DriverFailure> wait(const std::string& address, std::chrono::nanoseconds timeout) {
    return run(wait_until_ready(*runtime_, address, "cid-1", timeout));
  }
};

// Two starts from the same source, each with its own stub, so that the recorded calls belong to
// one start and the two container names can be compared.
TEST_F(SandboxStart, AReadyContainerGivesItsSourcesAddressAndIdUnderAFreshName) {
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    testing::DockerStub stub;
    answer_up_to_the_wait(stub, port_);
    auto started = sandbox_start_blocking(cartpole(), SandboxOptions{});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(*started, (StartedSandbox{"gym://CartPole-v1", "gym://CartPole-v1",
                                        "tcp://127.0.0.1:" + std::to_string(port_), "cid-1"}));
    const std::vector<std::string> calls = stub.subcommands();
    // The full list in order also shows what did not happen: no build, no logs and no removal.
    EXPECT_EQ(calls, (std::vector<std::string>{"ps", "image inspect", "run", "port"}))
        << "a container ready at the first attempt is neither inspected nor stopped";
    names.push_back(run_name(args_of(stub, "run")));
    // The suffix has the form of a version 4 UUID without hyphens: 12 digits, the version digit 4,
    // 3 digits, one of 8, 9, a or b for the variant, and 15 more, 32 in all.
    EXPECT_TRUE(std::regex_match(names.back(), std::regex("tavrel-sandbox-cartpole-v1-[0-9a-f]{12}4[0-9a-f]{3}"
                                                          "[89ab][0-9a-f]{15}")))
        << names.back();
  }
  EXPECT_NE(names[0], names[1]);
  // Readiness is decided by a handshake alone. A probe that joined would take the session that the
  // real client needs.
  EXPECT_EQ(service_->join_calls.load(), 0) << "the probe leaves the session free";
}

// A server that answers but refuses the handshake will not change its mind, so the wait must end
// at once and not use up its time limit.
TEST_F(SandboxStart, AHandshakeRefusalEndsTheStartAtOnceWithAReportAndNoContainer) {
  struct Row {
    const char* what;
    SandboxOptions options;
    bool hint;
  };
  testing::TempDir dir;
  const fs::path wheel = dir.path() / "tavrel-0.1.0-cp311-abi3-manylinux_2_17_x86_64.whl";
  // The file has to exist for the option to resolve as a wheel; the stub docker never installs it,
  // so its content does not matter.
  testing::write_script(wheel, "wheel bytes");
  const std::vector<Row> rows = {
      {"pip package", SandboxOptions{}, true},
      {"wheel", SandboxOptions{.tavrel_package = wheel.string()}, false},
  };
  // The reply arrives intact and says no, which makes this a protocol error and not a transport
  // error.
  wire::env_pb::HandshakeResponse incompatible = good_reply();
  incompatible.base->compatible = false;
  incompatible.base->error_message = "peer generation tavrel-wire-v0";
  service_->set_handshake(incompatible);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::DockerStub stub;
    answer_up_to_the_wait(stub, port_);
    // The service is shared by both rows, so its count is taken before each start and compared as
    // a difference.
    const std::size_t handshakes = service_->calls();
    auto started = sandbox_start_blocking(cartpole(), row.options);
    EXPECT_EQ(service_->calls(), handshakes + 1) << "the first refusal is final";
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, SandboxErrorKind::ContainerStart);
    const std::string text = started.error().text();
    // The name is different in each start, so it is taken from the arguments of `docker run` to
    // build the expected report.
    const std::string name = run_name(args_of(stub, "run"));
    // The report runs from the reason through id, name and state to the logs. Only its start is
    // compared, because a hint may follow.
    EXPECT_TRUE(text.starts_with("sandbox container failed to start: sandbox container did not become ready: "
                                 "protocol error: handshake failed: peer generation tavrel-wire-v0\n"
                                 "container id: cid-1\ncontainer name: " +
                                 name +
                                 "\ncontainer state: status=running, exit_code=0\n"
                                 "container logs:\nenv server log line\n"))
        << text;
    const std::string hint =
        "\nhint: the container installed tavrel==0.1.0rc8 from PyPI; if your host tavrel is a source/editable "
        "build, pass tavrel_package=\"local\" so the container uses your wheel";
    // Two checks, because the wheel row needs the stronger one: a missing suffix alone would not
    // show that the word is absent elsewhere in the text.
    EXPECT_EQ(text.ends_with(hint), row.hint) << text;
    EXPECT_EQ(text.find("hint:") != std::string::npos, row.hint) << text;
    // The report is composed while the container exists, then it goes.
    const std::vector<std::string> calls = stub.subcommands();
    const auto logs = std::find(calls.begin(), calls.end(), "logs");
    const auto stop = std::find(calls.begin(), calls.end(), "stop");
    // Missing logs would give the end position, which is not before the stop, so the check fails
    // then too. A missing stop is caught by the next line.
    EXPECT_LT(logs, stop);
    EXPECT_EQ(args_of(stub, "stop"), (std::vector<std::string>{"stop", "cid-1"}));
    EXPECT_EQ(args_of(stub, "rm"), (std::vector<std::string>{"rm", "cid-1"}));
  }
}

// A refused connection alone lets the wait go on. Here the state that is read after the failed
// attempt says the container has exited, and that ends it early.
TEST_F(SandboxStart, AnExitedContainerEndsTheWaitWithItsState) {
  SilentListener gone;
  // The port was just given out by the kernel and is now closed, so a connection to it is refused.
  gone.close();
  testing::DockerStub stub;
  answer_up_to_the_wait(stub, gone.port(), "exited\n1\n\n");
  auto started = sandbox_start_blocking(cartpole(), SandboxOptions{});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().text().starts_with(
      "sandbox container failed to start: sandbox container did not become ready: sandbox container exited before "
      "ready (container state: status=exited, exit_code=1)\n"))
      << started.error().text();
  // An empty vector means that no stop command was recorded.
  EXPECT_EQ(args_of(stub, "stop"), std::vector<std::string>{}) << "an exited container is only removed";
  EXPECT_EQ(args_of(stub, "rm"), (std::vector<std::string>{"rm", "cid-1"}));
}

// The failure comes one step earlier than in the test above, at reading the port, and yet must
// give the same kind of report, with the reason for the exit in place of the missing port.
TEST_F(SandboxStart, ABootstrapThatExitsAtOnceIsReportedBeforeItsContainerGoes) {
  // Docker drops a stopped container's published port: reading it fails.
  testing::DockerStub stub;
  stub.answer("ps", {""});
  stub.answer("image inspect", {"sha256:image\n"});
  stub.answer("run", {"cid-1\n"});
  // The three values are the standard output, the error output and the exit status.
  stub.answer("port", {"", "Error: No public port '50051/tcp' published for cid-1\n", 1});
  // The exit code 3 must reappear in the report as exit_code=3.
  stub.answer("inspect", {"exited\n3\n\n"});
  stub.answer("container inspect", {testing::sandbox_inspect_json("cid-1", "exited")});
  stub.answer("logs", {"ModuleNotFoundError: No module named 'gymnasium'\n"});
  stub.answer("rm", {"cid-1\n"});
  auto started = sandbox_start_blocking(cartpole(), SandboxOptions{});
  ASSERT_FALSE(started.has_value());
  const std::string text = started.error().text();
  // The port error does not show at the start of the text: the stopped container explains it and
  // takes its place.
  EXPECT_TRUE(text.starts_with("sandbox container failed to start: sandbox container did not become ready: "
                               "sandbox container exited before ready (container state: status=exited, "
                               "exit_code=3)\n"))
      << text;
  EXPECT_NE(text.find("container logs:\nModuleNotFoundError: No module named 'gymnasium'"), std::string::npos) << text;
  const std::vector<std::string> calls = stub.subcommands();
  const auto logs = std::find(calls.begin(), calls.end(), "logs");
  const auto rm = std::find(calls.begin(), calls.end(), "rm");
  // Both calls are required first. Without that, a missing rm would give the end position and the
  // comparison of order would pass.
  ASSERT_NE(logs, calls.end());
  ASSERT_NE(rm, calls.end());
  EXPECT_LT(logs - calls.begin(), rm - calls.begin()) << "the logs are read before the container is removed";
}

TEST_F(SandboxStart, AFailedRunRemovesTheNamedContainer) {
  testing::DockerStub stub;
  stub.answer("ps", {""});
  stub.answer("image inspect", {"sha256:image\n"});
  // Exit status 125 is how `docker run` reports an error of Docker itself and not of the command
  // in the container.
  stub.answer("run", {"", "docker: Error response from daemon: Conflict.\n", 125});
  // The container was created but never started, the case that would leave its name taken if
  // nothing removed it.
  stub.answer("container inspect", {testing::sandbox_inspect_json("cid-created", "created")});
  stub.answer("rm", {""});
  auto started = sandbox_start_blocking(cartpole(), SandboxOptions{});
  ASSERT_FALSE(started.has_value());
  // The whole text is compared, so nothing about the clean-up may appear in it.
  EXPECT_EQ(started.error().text(),
            "sandbox container failed to start: docker run failed:\nstderr:\ndocker: Error response from daemon: "
            "Conflict.");
  const std::string name = run_name(args_of(stub, "run"));
  // The run gave no id, so the container is looked up by the name that was passed to it; the
  // removal then uses the id found there.
  EXPECT_EQ(args_of(stub, "container"), (std::vector<std::string>{"container", "inspect", name}));
  EXPECT_EQ(args_of(stub, "rm"), (std::vector<std::string>{"rm", "cid-created"})) << "the container it inspected";
  // The removal is the last command: a failed run is not followed by a port query or a wait.
  EXPECT_EQ(stub.subcommands().back(), "rm");
}

TEST_F(SandboxStart, WithoutDockerTheReapIsLoggedAndEveryCallNamesTheMissingProgram) {
  testing::TempDir empty;
  // The search path is just an empty directory, so no docker program can be found, not even one
  // installed on the machine.
  testing::PathOverride path(empty.path(), /*keep_rest=*/false);
  // Has to be in place before the start, or the event from the reap would be missed.
  base::log::LogCapture capture;
  auto started = sandbox_start_blocking(cartpole(), SandboxOptions{});
  ASSERT_FALSE(started.has_value());
  // The reap fails first but is only logged, so the error returned comes from the image step. It
  // is worded as a missing program and not as a failed build.
  EXPECT_TRUE(started.error().text().starts_with("docker command failed: docker CLI not found: "))
      << started.error().text();

  std::vector<base::log::CapturedEvent> reap_events;
  for (const auto& event : capture.events()) {
    // Other parts of the program may log as well, so just the events for the sandbox target are
    // counted.
    if (event.target == kSandboxLogTarget) reap_events.push_back(event);
  }
  ASSERT_EQ(reap_events.size(), 1u);
  EXPECT_EQ(reap_events[0].level, base::log::Level::Debug);
  EXPECT_TRUE(reap_events[0].message.starts_with(
      "orphan reap before sandbox start failed: failed to list tavrel sandbox containers: "))
      << reap_events[0].message;

  auto stopped = sandbox_stop("cid-1");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().text().starts_with("docker command failed: docker CLI not found: ")) << stopped.error().text();
  // The same reap that a start merely logs is a returned error when it is called directly.
  auto reaped = sandbox_reap();
  ASSERT_FALSE(reaped.has_value());
  EXPECT_TRUE(reaped.error().text().starts_with("docker command failed: docker CLI not found: ")) << reaped.error().text();
}

// Checks what is reported when time runs out while the container is still running: a silent server
// gives the time limit, a refused connection gives the transport error.
TEST_F(SandboxStart, AWaitEndsWithTheReasonOfItsLastAttempt) {
  testing::DockerStub stub;
  // The state says running after each failed attempt, so the wait cannot end early through the
  // container's state.
  stub.answer("inspect", {"running\n0\n\n"});

  SilentListener silent;
  // The channel's own connect limit is 10 s: this text comes only from the
  // attempt being cut off at 2 s.
  auto mute = wait("tcp://127.0.0.1:" + std::to_string(silent.port()), std::chrono::seconds(2));
  ASSERT_FALSE(mute.has_value());
  EXPECT_EQ(mute.error().full_text(), "sandbox container did not respond within 2 seconds");

  SilentListener refusing;
  refusing.close();
  // The connection is refused at once, so attempts can end by themselves within the second, and
  // the last one leaves its own error to report.
  auto refused = wait("tcp://127.0.0.1:" + std::to_string(refusing.port()), std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().full_text().starts_with("transport error: failed to connect: "))
      << refused.error().full_text();
  const std::vector<std::string> calls = stub.subcommands();
  // The stub records both waits together. The number of attempts depends on timing, so only a
  // lower bound is checked.
  EXPECT_GE(std::count(calls.begin(), calls.end(), "inspect"), 1) << "a failed attempt asks for the state first";
}

}  // namespace sandbox_start_test
}  // namespace tavrel::sandbox
