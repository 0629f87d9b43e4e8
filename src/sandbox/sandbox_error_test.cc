// Sandbox error texts and the classification of driver failures.
#include "sandbox/sandbox_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel::sandbox {
namespace sandbox_error_test {

// Covers all eight kinds with a one-letter detail, so a changed prefix or a lost separator shows
// as a plain text difference. A new kind needs a row of its own here, since nothing ties the table
// to the enumeration.
TEST(SandboxError, EachKindShowsItsPrefixBeforeTheDetail) {
  const std::pair<SandboxErrorKind, std::string> rows[] = {
      {SandboxErrorKind::InvalidSource, "invalid sandbox source: d"},
      {SandboxErrorKind::InvalidOption, "invalid sandbox option: d"},
      {SandboxErrorKind::HfPolicy, "hugging face source policy violation: d"},
      {SandboxErrorKind::HfResolve, "failed to resolve hugging face source: d"},
      {SandboxErrorKind::WheelResolution, "tavrel wheel resolution failed: d"},
      {SandboxErrorKind::ImageBuild, "sandbox image build failed: d"},
      {SandboxErrorKind::ContainerStart, "sandbox container failed to start: d"},
      {SandboxErrorKind::DockerCommand, "docker command failed: d"},
  };
  for (const auto& [kind, text] : rows) EXPECT_EQ((SandboxError{kind, "d"}.text()), text);
}

// Every row asks for ImageBuild, so a DockerCommand result can only come from the not-found rule
// and not from the kind passed in.
TEST(ClassifyDockerFailure, TheFirstIoErrorOfTheChainDecides) {
  // The system texts come from the same helper for the expected side, so the rows test order and
  // joining, not the wording of the messages.
  const std::string not_found = os_error_text(ENOENT);
  const std::string denied = os_error_text(EACCES);
  struct Row {
    const char* why;
    DriverFailure failure;
    SandboxError expected;
  };
  // Calls to caused_by and caused_by_os_error add links from the outside inwards, so the order of
  // the calls is the order in which the classifier meets them.
  const Row rows[] = {
      {"a missing docker program is a missing command line, whatever kind was asked for",
       DriverFailure("failed to invoke docker build").caused_by_os_error(ENOENT),
       {SandboxErrorKind::DockerCommand, "docker CLI not found: failed to invoke docker build: " + not_found}},
      {"no I/O error in the chain keeps the kind and the full text",
       DriverFailure("docker build failed:\nstderr:\nboom").caused_by("inner"),
       {SandboxErrorKind::ImageBuild, "docker build failed:\nstderr:\nboom: inner"}},
      {"a permission error first keeps the kind even with a not-found later",
       DriverFailure("failed to invoke docker build").caused_by_os_error(EACCES).caused_by_os_error(ENOENT),
       {SandboxErrorKind::ImageBuild, "failed to invoke docker build: " + denied + ": " + not_found}},
      {"plain causes before the I/O error are walked past",
       DriverFailure("outer").caused_by("middle").caused_by_os_error(ENOENT),
       {SandboxErrorKind::DockerCommand, "docker CLI not found: outer: middle: " + not_found}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(classify_docker_failure(row.failure, SandboxErrorKind::ImageBuild), row.expected);
  }
  // Two prefixes stack in the final text: the kind's own comes first, then the one the classifier
  // put into the detail.
  EXPECT_EQ(classify_docker_failure(DriverFailure("x").caused_by_os_error(ENOENT), SandboxErrorKind::ImageBuild).text(),
            "docker command failed: docker CLI not found: x: " + not_found);
}

// The top message alone is what a caller gets when it wants no causes; the full text joins the
// links with a colon and a space.
TEST(DriverFailure, KeepsTheTopMessageApartFromTheFullText) {
  const auto failure = DriverFailure("top").caused_by("a").caused_by_os_error(ENOENT);
  EXPECT_EQ(failure.message(), "top");
  EXPECT_EQ(failure.full_text(), "top: a: No such file or directory (os error 2)");
  // ENOENT is the code the classifier depends on; the other two show that different errors do not
  // count as not found.
  EXPECT_EQ(io_error_kind(ENOENT), IoErrorKind::NotFound);
  EXPECT_EQ(io_error_kind(EPERM), IoErrorKind::PermissionDenied);
  EXPECT_EQ(io_error_kind(EIO), IoErrorKind::Other);
}

}  // namespace sandbox_error_test
}  // namespace tavrel::sandbox
