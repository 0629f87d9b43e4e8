// The Docker driver against a real engine: a generated-Dockerfile build, a
// container run with the sandbox's own arguments, orphan reaping, and whole
// sandbox starts whose containers run a real environment server.
//
// These run as the ctest test sandbox_docker (scripts/test.sh runs it under
// scripts/with-dockerd.sh), which sets TAVREL_DOCKER_ENGINE_TESTS; the
// per-suite entry skips. Nothing can be pulled, so the base image is
// imported from a tarball: busybox as sh and the tools, and a `python`
// script that accepts any pip install and runs `sleep` for the bootstrap
// module. The images of the whole starts carry the test environment server
// (TAVREL_SANDBOX_ENV_SERVER, tests/sandbox/) with the shared libraries it
// needs, or a bootstrap that fails at once.
#include "sandbox/container_removal.h"
#include "sandbox/container_run.h"
#include "sandbox/container_state.h"
#include "sandbox/docker_command.h"
#include "sandbox/docker_image.h"
#include "sandbox/image_build.h"
#include "sandbox/orphan_reaping.h"
#include "sandbox/readiness_diagnostics.h"
#include "sandbox/sandbox_spec.h"
#include "sandbox/sandbox_start.h"
#include "sandbox/sandbox_stop.h"
#include "sandbox/sha256.h"

#include "base/runtime.h"
#include "env/client/env_client.h"
#include "wire/contract_conversion.h"
#include "wire/leaf_codec.h"

#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::sandbox {
namespace docker_engine_test {

namespace fs = std::filesystem;

constexpr const char* kBaseImage = "tavrel-sandbox-test-base:2";

class DockerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVREL_DOCKER_ENGINE_TESTS") == nullptr) {
      GTEST_SKIP() << "real-engine tests run as the ctest test sandbox_docker";
    }
    auto info = run_docker({"info"});
    if (!info || !info->status.success()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no Docker daemon answers `docker info` in CI";
      GTEST_SKIP() << "no Docker daemon answers `docker info`; run under scripts/with-dockerd.sh";
    }
    // The legacy builder: a client with buildx would try to pull the
    // Dockerfile's syntax frontend, and nothing can be pulled here.
    ::setenv("DOCKER_BUILDKIT", "0", 1);
    ASSERT_NO_FATAL_FAILURE(import_base_image());
  }

  static void import_base_image() {
    import_image(kBaseImage,
                 "#!/bin/sh\n"
                 "if [ \"$1 $2\" = '-m pip' ]; then exit 0; fi\n"
                 "if [ \"$1 $2\" = '-m tavrel._bootstrap.sandbox_env' ]; then\n"
                 "  echo \"bootstrap on $TAVREL_PORT: $TAVREL_BOOTSTRAP_JSON\"\n"
                 // As process 1 the shell gets no default TERM action:
                 // it traps TERM so `docker stop` ends it at once.
                 "  trap 'exit 0' TERM\n"
                 "  sleep 300 &\n"
                 "  wait $!\n"
                 "fi\n"
                 "exit 1\n");
  }

  // Imports `image` from a busybox root holding `python`, plus `extra`
  // files copied to the same paths inside (relative to `extra_root` for the
  // files below it); nothing when already present.
  static void import_image(const std::string& image, const std::string& python,
                           const std::vector<fs::path>& extra = {}, const fs::path& extra_root = {}) {
    auto present = inspect_image_id(image);
    ASSERT_TRUE(present.has_value());
    if (*present) return;
    testing::TempDir dir;
    const fs::path rootfs = dir.path() / "rootfs";
    for (const char* sub : {"bin", "usr/bin", "tmp"}) fs::create_directories(rootfs / sub);
    fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
    for (const char* tool : {"sh", "sleep", "echo", "cat", "ls", "true", "env"}) fs::create_symlink("busybox", rootfs / "bin" / tool);
    testing::write_script(rootfs / "usr" / "bin" / "python", python);
    for (const fs::path& file : extra) {
      const fs::path inside = !extra_root.empty() && file.string().starts_with(extra_root.string() + "/")
                                  ? fs::path("/") / file.lexically_relative(extra_root)
                                  : file;
      const fs::path target = rootfs / inside.relative_path();
      fs::create_directories(target.parent_path());
      if (!fs::exists(target)) fs::copy_file(file, target);  // follows links: the real bytes
    }
    const fs::path tarball = dir.path() / "base.tar";
    auto tar = run_child(ChildCommand{"tar", {"-C", rootfs.string(), "-cf", tarball.string(), "."}, {}, {}});
    ASSERT_TRUE(tar && tar->status.success());
    auto imported = run_docker({"import", tarball.string(), image});
    ASSERT_TRUE(imported && imported->status.success()) << (imported ? imported->stderr_text() : "");
  }

  // The test environment server and every shared object `ldd` lists for it.
  static std::vector<fs::path> server_files(const fs::path& server) {
    std::vector<fs::path> files = {server};
    auto ldd = run_child(ChildCommand{"ldd", {server.string()}, {}, {}});
    EXPECT_TRUE(ldd && ldd->status.success());
    if (!ldd) return files;
    std::istringstream lines(ldd->stdout_text());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word.starts_with("/")) files.emplace_back(word);
      }
    }
    return files;
  }

  // The image whose bootstrap runs the test environment server, tagged by
  // the server's digest so a rebuilt server is never served stale.
  static std::string env_server_image() {
    const char* server = std::getenv("TAVREL_SANDBOX_ENV_SERVER");
    if (server == nullptr) return "";
    const auto digest = sha256_file(server);
    EXPECT_TRUE(digest.has_value());
    const std::string image = "tavrel-sandbox-test-env:" + digest.value_or("unknown").substr(0, 12);
    testing::TempDir dir;
    const fs::path placed = dir.path() / "opt" / "tavrel" / "sandbox_env_server";
    fs::create_directories(placed.parent_path());
    fs::copy_file(server, placed);
    std::vector<fs::path> files = server_files(server);
    files.front() = placed;
    // The server goes to /opt/tavrel inside; its libraries keep their paths.
    import_image(image,
                 "#!/bin/sh\n"
                 "if [ \"$1 $2\" = '-m pip' ]; then exit 0; fi\n"
                 "if [ \"$1 $2\" = '-m tavrel._bootstrap.sandbox_env' ]; then exec /opt/tavrel/sandbox_env_server; fi\n"
                 "exit 1\n",
                 files, dir.path());
    return image;
  }

  // The image whose bootstrap fails soon after the container is up (as a
  // bootstrap does once its imports fail), saying why. Exiting at once
  // would fail the start earlier, at the published port, which a stopped
  // container no longer has.
  static std::string exiting_image() {
    const std::string image = "tavrel-sandbox-test-exits:2";
    import_image(image,
                 "#!/bin/sh\n"
                 "if [ \"$1 $2\" = '-m pip' ]; then exit 0; fi\n"
                 "echo 'bootstrap failed: no environment here' >&2\n"
                 "sleep 2\n"
                 "exit 1\n");
    return image;
  }

  // The image whose bootstrap fails at once: the container is gone before
  // its port could be read.
  static std::string exiting_at_once_image() {
    const std::string image = "tavrel-sandbox-test-exits-at-once:1";
    import_image(image,
                 "#!/bin/sh\n"
                 "if [ \"$1 $2\" = '-m pip' ]; then exit 0; fi\n"
                 "echo 'bootstrap failed at once' >&2\n"
                 "exit 4\n");
    return image;
  }

  static ResolvedSandboxSpec spec() {
    auto resolved = resolve_sandbox_spec(GymSource{"CartPole-v1"}, SandboxOptions{.base_image = kBaseImage},
                                         "file:///nonexistent");
    EXPECT_TRUE(resolved.has_value());
    return resolved ? std::move(*resolved) : ResolvedSandboxSpec{};
  }

  // Runs a container of `image` as the sandbox does; returns its id.
  static std::string run_container(const std::vector<std::string>& args) {
    auto run = run_docker(args);
    EXPECT_TRUE(run && run->status.success()) << (run ? command_output_text(*run) : "docker did not start");
    return run ? std::string(run->stdout_text().substr(0, run->stdout_text().find('\n'))) : "";
  }

  // A process id of this namespace that no longer runs.
  static std::uint32_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
  }
};

TEST_F(DockerEngine, BuildsRunsInspectsAndStopsAContainer) {
  const ResolvedSandboxSpec resolved = spec();
  auto image = build_sandbox_image(resolved);
  ASSERT_TRUE(image.has_value()) << image.error().full_text();
  EXPECT_TRUE(image->starts_with("sha256:")) << *image;
  EXPECT_EQ(inspect_image_id(image_tag(resolved)).value(), *image);
  EXPECT_EQ(build_sandbox_image(resolved).value(), *image) << "the second build reuses the tagged image";

  auto payload = bootstrap_payload(resolved);
  ASSERT_TRUE(payload.has_value());
  const std::string name = "tavrel-sandbox-engine-test-" + std::to_string(::getpid());
  const std::string id = run_container(docker_run_args(name, *image, *payload, static_cast<std::uint32_t>(::getpid())));
  ASSERT_FALSE(id.empty());

  auto port = published_port(id);
  ASSERT_TRUE(port.has_value()) << port.error().full_text();
  EXPECT_GT(*port, 0);
  auto state = container_state(id);
  ASSERT_TRUE(state.has_value() && state->has_value()) << (state ? "unknown container" : state.error().full_text());
  EXPECT_EQ((*state)->status, "running");
  EXPECT_EQ(stopped_container_summary(id), std::nullopt);

  // The program may need a moment to print its line.
  std::string report;
  for (int i = 0; i < 50; ++i) {
    report = readiness_diagnostics(id, name, "probe", std::nullopt).full_text();
    if (report.find("bootstrap on 50051: " + *payload) != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_NE(report.find("container state: status=running, exit_code=0\ncontainer logs:\nbootstrap on 50051: " + *payload),
            std::string::npos)
      << report;

  ASSERT_TRUE(stop_container(id).has_value());
  EXPECT_EQ(container_state(id).value(), std::nullopt);
  EXPECT_TRUE(stop_container(id).has_value()) << "a gone container stops as success";
}

TEST_F(DockerEngine, ReapsOnlyContainersWhoseOwnerIsGoneHere) {
  const ResolvedSandboxSpec resolved = spec();
  auto image = build_sandbox_image(resolved);
  ASSERT_TRUE(image.has_value()) << image.error().full_text();
  const auto payload = bootstrap_payload(resolved).value();
  const std::string tag = std::to_string(::getpid());

  const std::string orphan = run_container(docker_run_args("tavrel-reap-orphan-" + tag, *image, payload, dead_pid()));
  auto stopped = run_docker({"stop", "-t", "0", orphan});
  ASSERT_TRUE(stopped && stopped->status.success());
  const std::string own =
      run_container(docker_run_args("tavrel-reap-own-" + tag, *image, payload, static_cast<std::uint32_t>(::getpid())));
  const std::string elsewhere = run_container(
      docker_run_args("tavrel-reap-elsewhere-" + tag, *image, payload, dead_pid(), std::string("pid:[1]")));

  auto removed = reap_orphans();
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  EXPECT_NE(std::find(removed->begin(), removed->end(), orphan), removed->end());
  EXPECT_EQ(std::find(removed->begin(), removed->end(), own), removed->end());
  EXPECT_EQ(std::find(removed->begin(), removed->end(), elsewhere), removed->end());
  EXPECT_EQ(container_state(orphan).value(), std::nullopt);
  EXPECT_TRUE(container_state(own).value().has_value());
  EXPECT_TRUE(container_state(elsewhere).value().has_value());

  for (const std::string& id : {own, elsewhere}) EXPECT_TRUE(stop_container(id).has_value());
}

// A container of anyone on the engine may carry the sandbox label with owner
// labels of its choosing; a value holding a line feed and bars once read as
// a listing row of its own that named another container.
TEST_F(DockerEngine, AForgedLabelReapsNoOtherContainer) {
  const ResolvedSandboxSpec resolved = spec();
  auto image = build_sandbox_image(resolved);
  ASSERT_TRUE(image.has_value()) << image.error().full_text();
  const auto payload = bootstrap_payload(resolved).value();
  const std::string tag = std::to_string(::getpid());
  const std::string ns = owner_pid_namespace().value();
  const std::string victim_name = "tavrel-reap-victim-" + tag;
  const std::string victim = run_container({"run", "-d", "--name", victim_name, "--env", "TAVREL_PORT=1", *image});
  const std::string row = victim_name + "|" + std::to_string(dead_pid()) + "|" + ns + "|running";
  const std::string forged =
      run_container({"run", "-d", "--name", "tavrel-reap-forged-" + tag, "--label", "tavrel.sandbox=1", "--label",
                     "tavrel.sandbox.owner-pid=" + tag + "\n" + row, "--label", "tavrel.sandbox.owner-pid-ns=" + ns,
                     "--env", "TAVREL_PORT=1", *image});
  const std::string orphan = run_container(docker_run_args("tavrel-reap-real-orphan-" + tag, *image, payload, dead_pid()));
  ASSERT_FALSE(victim.empty() || forged.empty() || orphan.empty());
  const auto running = [](const std::string& id) {
    auto state = container_state(id);
    return state && *state && (*state)->status == "running";
  };

  auto removed = reap_orphans();
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  EXPECT_EQ(*removed, std::vector<std::string>{orphan});
  EXPECT_TRUE(running(victim));
  EXPECT_TRUE(running(forged)) << "its owner cannot be told";
  EXPECT_EQ(container_state(orphan).value(), std::nullopt);

  // A start reaps first: the victim survives that too.
  const std::string again = run_container(docker_run_args("tavrel-reap-orphan-again-" + tag, *image, payload, dead_pid()));
  auto started = sandbox_start_blocking(parse_sandbox_source("CartPole-v1").value(),
                                        SandboxOptions{.base_image = exiting_at_once_image()});
  EXPECT_FALSE(started.has_value());
  EXPECT_TRUE(running(victim));
  EXPECT_EQ(container_state(again).value(), std::nullopt) << "the start reaped the real orphan";

  for (const std::string& id : {victim, forged}) {
    auto gone = run_docker({"rm", "-f", id});
    EXPECT_TRUE(gone && gone->status.success());
  }
}

// The sandbox containers of this process still known to Docker.
std::vector<std::string> own_sandbox_containers() {
  auto listing = run_docker({"ps", "--all", "--quiet", "--no-trunc", "--filter",
                             "label=tavrel.sandbox.owner-pid=" + std::to_string(::getpid())});
  EXPECT_TRUE(listing && listing->status.success());
  std::vector<std::string> ids;
  std::istringstream lines(listing ? listing->stdout_text() : "");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::string inspect_field(const std::string& id, const std::string& format) {
  auto run = run_docker({"inspect", "--format", format, id});
  EXPECT_TRUE(run && run->status.success());
  return run ? std::string(run->stdout_text().substr(0, run->stdout_text().find('\n'))) : "";
}

TEST_F(DockerEngine, StartsTwoSandboxesAClientCanUseAndStopsThem) {
  const std::string image = env_server_image();
  if (image.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "TAVREL_SANDBOX_ENV_SERVER is not set (release build with examples)";
    GTEST_SKIP() << "TAVREL_SANDBOX_ENV_SERVER is not set";
  }
  ASSERT_FALSE(HasFatalFailure());
  const auto source = parse_sandbox_source("CartPole-v1").value();
  auto first = sandbox_start_blocking(source, SandboxOptions{.base_image = image});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->requested_source, "gym://CartPole-v1");
  EXPECT_EQ(first->resolved_source, "gym://CartPole-v1");
  EXPECT_TRUE(first->address.starts_with("tcp://127.0.0.1:")) << first->address;

  // The probe left the single session free: a client joins, resets and steps.
  auto runtime = base::Runtime::create({.name_prefix = "engine-test", .worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  auto session = [](std::string address) -> asio::awaitable<std::string> {
    auto client = co_await env::EnvClient::connect(std::move(address), "");
    if (!client) co_return "connect: " + client.error().message();
    auto handshake = co_await client->handshake();
    if (!handshake) co_return "handshake: " + handshake.error().message();
    auto contract = wire::contract_from_wire(handshake->env_contract);
    if (!contract) co_return "contract: " + contract.error().message();
    if (contract->id != "CartPole-v1") co_return "served " + contract->id;
    auto reset = co_await client->reset({});
    if (!reset) co_return "reset: " + reset.error().message();
    const std::vector<spaces::ValueTree> actions = {spaces::ValueTree::discrete(1)};
    wire::env_pb::StepRequest step;
    step.action = *wire::encode_space_value(actions, *contract->action_space);
    auto stepped = co_await client->step(std::move(step));
    if (!stepped) co_return "step: " + stepped.error().message();
    co_return "stepped " + std::to_string(stepped->rewards.size());
  };
  EXPECT_EQ((*runtime)->block_on(session(first->address)).value_or("runtime refused"), "stepped 1");
  (*runtime)->shutdown();

  auto second = sandbox_start_blocking(source, SandboxOptions{.base_image = image});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(second->container_id, first->container_id);
  EXPECT_NE(second->address, first->address);
  EXPECT_NE(inspect_field(second->container_id, "{{.Name}}"), inspect_field(first->container_id, "{{.Name}}"));
  EXPECT_EQ(inspect_field(second->container_id, "{{.Image}}"), inspect_field(first->container_id, "{{.Image}}"))
      << "one specification, one image";

  for (const StartedSandbox* started : {&*first, &*second}) {
    auto stopped = sandbox_stop(started->container_id);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().text();
    EXPECT_EQ(container_state(started->container_id).value(), std::nullopt);
  }
}

TEST_F(DockerEngine, AProgramThatExitsFailsTheStartWithItsLogsAndLeavesNoContainer) {
  const std::string image = exiting_image();
  ASSERT_FALSE(HasFatalFailure());
  auto started = sandbox_start_blocking(parse_sandbox_source("CartPole-v1").value(), SandboxOptions{.base_image = image});
  ASSERT_FALSE(started.has_value());
  const std::string text = started.error().text();
  EXPECT_TRUE(text.starts_with("sandbox container failed to start: sandbox container did not become ready: "
                               "sandbox container exited before ready (container state: status=exited, exit_code=1)\n"))
      << text;
  EXPECT_NE(text.find("container logs:\nbootstrap failed: no environment here"), std::string::npos) << text;
  EXPECT_EQ(own_sandbox_containers(), std::vector<std::string>{});
}

TEST_F(DockerEngine, ABootstrapThatExitsAtOnceGetsTheExitedBeforeReadyReport) {
  const std::string image = exiting_at_once_image();
  ASSERT_FALSE(HasFatalFailure());
  auto started = sandbox_start_blocking(parse_sandbox_source("CartPole-v1").value(), SandboxOptions{.base_image = image});
  ASSERT_FALSE(started.has_value());
  const std::string text = started.error().text();
  EXPECT_TRUE(text.starts_with("sandbox container failed to start: sandbox container did not become ready: "
                               "sandbox container exited before ready (container state: status=exited, exit_code=4)\n"))
      << text;
  EXPECT_NE(text.find("container logs:\nbootstrap failed at once"), std::string::npos) << text;
  EXPECT_EQ(own_sandbox_containers(), std::vector<std::string>{});
}

TEST_F(DockerEngine, AContainerWithoutTheSandboxLabelSurvivesAStop) {
  const ResolvedSandboxSpec resolved = spec();
  auto image = build_sandbox_image(resolved);
  ASSERT_TRUE(image.has_value()) << image.error().full_text();
  const std::string name = "tavrel-unlabelled-" + std::to_string(::getpid());
  const std::string id = run_container({"run", "-d", "--name", name, "--env", "TAVREL_PORT=1", *image});
  ASSERT_FALSE(id.empty());
  for (const std::string& reference : {id, name}) {
    auto stopped = sandbox_stop(reference);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, SandboxErrorKind::InvalidOption) << stopped.error().text();
    auto state = container_state(id);
    ASSERT_TRUE(state.has_value() && state->has_value());
    EXPECT_EQ((*state)->status, "running");
  }
  EXPECT_FALSE(stop_container(id).has_value()) << "nor does the driver's own stop touch it";
  auto removed = run_docker({"rm", "-f", id});
  EXPECT_TRUE(removed && removed->status.success());
}

}  // namespace docker_engine_test
}  // namespace tavrel::sandbox
