// Without a docker program on PATH every operation fails with its own
// cannot-start message over a not-found cause, which the sandbox reads as a
// missing Docker command line.
#include "sandbox/buildx_builder.h"
#include "sandbox/container_removal.h"
#include "sandbox/container_state.h"
#include "sandbox/docker_image.h"
#include "sandbox/orphan_reaping.h"
#include "sandbox/sandbox_error.h"

#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace tavrel::sandbox {
namespace docker_missing_test {

TEST(DockerMissing, EachOperationNamesItsOwnStart) {
  // Nothing is in this directory, so the lookup of `docker` fails even where Docker is installed.
  // Declared before the override, it is destroyed after it.
  testing::TempDir empty;
  testing::PathOverride path(empty.path(), false);
  // The lambdas drop the differing success types so that one loop can check every operation. Each
  // message belongs to the first docker call an operation makes: stopping and removing both
  // inspect the container first, and ensure_build_builder starts by looking for the builder.
  const std::pair<std::string, std::function<std::optional<DriverFailure>()>> rows[] = {
      {"failed to read published docker port", [] { return published_port("c").error(); }},
      {"failed to inspect docker container", [] { return container_state("c").error(); }},
      {"failed to inspect docker container", [] { return stop_container("c").error(); }},
      {"failed to inspect docker container", [] { return remove_container("c").error(); }},
      {"failed to inspect docker image id", [] { return inspect_image_id("t").error(); }},
      {"failed to inspect docker buildx builder", [] { return buildx_builder_exists("b").error(); }},
      {"failed to inspect docker buildx builder", [] { return ensure_build_builder("8g").error(); }},
      {"failed to list tavrel sandbox containers", [] { return reap_orphans().error(); }},
  };
  for (const auto& [message, run] : rows) {
    SCOPED_TRACE(message);
    const auto failure = run();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), message);
    // The message, then its system cause; a shorter chain must end the test before index 1 is
    // read.
    ASSERT_EQ(failure->chain().size(), 2u);
    EXPECT_EQ(failure->chain()[1].os_error, ENOENT);
    // ImageBuild is passed for every row, yet the text must name the missing CLI: the ENOENT cause
    // outweighs the caller's kind.
    EXPECT_TRUE(classify_docker_failure(*failure, SandboxErrorKind::ImageBuild)
                    .text()
                    .starts_with("docker command failed: docker CLI not found: " + message + ": "));
  }
  // This one has no error to return, so a docker that cannot start looks the same as a running
  // container.
  EXPECT_EQ(stopped_container_summary("c"), std::nullopt);
}

}  // namespace docker_missing_test
}  // namespace tavrel::sandbox
