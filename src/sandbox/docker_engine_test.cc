// The Docker driver against a real engine: a generated-Dockerfile build, a
// container run with the sandbox's own arguments, and orphan reaping.
//
// These run as the ctest test sandbox_docker (scripts/test.sh runs it under
// scripts/with-dockerd.sh), which sets TAVREL_DOCKER_ENGINE_TESTS; the
// per-suite entry skips. Nothing can be pulled, so the base image is
// imported from a tarball: busybox as sh and the tools, and a `python`
// script that accepts any pip install and runs `sleep` for the bootstrap
// module.
#include "sandbox/container_removal.h"
#include "sandbox/container_run.h"
#include "sandbox/container_state.h"
#include "sandbox/docker_command.h"
#include "sandbox/docker_image.h"
#include "sandbox/image_build.h"
#include "sandbox/orphan_reaping.h"
#include "sandbox/readiness_diagnostics.h"
#include "sandbox/sandbox_spec.h"

#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
    auto present = inspect_image_id(kBaseImage);
    ASSERT_TRUE(present.has_value());
    if (*present) return;
    testing::TempDir dir;
    const fs::path rootfs = dir.path() / "rootfs";
    fs::create_directories(rootfs / "bin");
    fs::create_directories(rootfs / "usr" / "bin");
    fs::create_directories(rootfs / "tmp");
    fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
    for (const char* tool : {"sh", "sleep", "echo", "cat", "ls", "true", "env"}) {
      fs::create_symlink("busybox", rootfs / "bin" / tool);
    }
    testing::write_script(rootfs / "usr" / "bin" / "python",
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
    const fs::path tarball = dir.path() / "base.tar";
    auto tar = run_child(ChildCommand{"tar", {"-C", rootfs.string(), "-cf", tarball.string(), "."}, {}, {}});
    ASSERT_TRUE(tar && tar->status.success());
    auto imported = run_docker({"import", tarball.string(), kBaseImage});
    ASSERT_TRUE(imported && imported->status.success()) << (imported ? imported->stderr_text() : "");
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

}  // namespace docker_engine_test
}  // namespace tavrel::sandbox
