// Building a sandbox image against the stub docker: reuse by tag, the exact
// Dockerfile, the build context's life, and the build failures.
#include "sandbox/dockerfile.h"
#include "sandbox/image_build.h"

#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/hf_hub_fixture.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrel::sandbox {
namespace image_build_test {

namespace fs = std::filesystem;
using testing::StubAnswer;

// Points the temporary directory at a folder of the test's own, so what a
// build leaves there can be seen.
class TempDirOverride {
 public:
  // On POSIX systems std::filesystem::temp_directory_path looks at TMPDIR first, which leads the
  // build here. The variable belongs to the whole process, so the override must not outlive `dir`:
  // declare it after the TempDir it points at.
  explicit TempDirOverride(const fs::path& dir) {
    // The text is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when the variable was not set. The destructor then unsets it again, since a TMPDIR set
  // to an empty string is a different state.
  std::optional<std::string> old_;
};

// True when no build context is left in `dir`.
bool is_empty_dir(const fs::path& dir) {
  // Other entries do not count. The prefix must stay equal to the one in BuildContext::create(),
  // or a context left behind would go unnoticed.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("tavrel-sandbox-build-")) return false;
  }
  return true;
}

// A small specification with no repository, no wheel and no extra packages, so its context holds
// the Dockerfile alone. Tests copy it and change one field.
ResolvedSandboxSpec gym_pip_spec() {
  ResolvedSandboxSpec spec;
  spec.base_image = "python:3.11-slim";
  spec.requested_source = GymSource{"CartPole-v1"};
  spec.resolved_source = GymSource{"CartPole-v1"};
  spec.tavrel_package = PipPackage{"tavrel==0.1.0rc8"};
  // The tag takes the first twelve of these digits after the environment's name in lower case:
  // tavrel-sandbox-cartpole-v1:aaaaaaaaaaaa.
  spec.image_digest = std::string(64, 'a');
  return spec;
}

// The script stands in single quotes for sh, so each single quote inside it is written '"'"':
// close the string, add a quoted quote, open it again. The shell run by sh -lc then sees
// 'tavrel==0.1.0rc8' in plain quotes.
constexpr const char* kGymPipDockerfile =
    "# syntax=docker/dockerfile:1.7\n"
    "\n"
    "FROM python:3.11-slim\n"
    "\n"
    "ENV TAVREL_PORT=50051\n"
    "ENV PYTHONUNBUFFERED=1\n"
    "\n"
    "WORKDIR /opt/tavrel\n"
    "\n"
    "RUN sh -lc 'python -m pip install --no-cache-dir --upgrade pip && python -m pip install --no-cache-dir "
    "'\"'\"'tavrel==0.1.0rc8'\"'\"' && python -m pip install --no-cache-dir gymnasium'\n"
    "\n"
    "EXPOSE 50051\n"
    "ENTRYPOINT [\"python\", \"-m\", \"tavrel._bootstrap.sandbox_env\"]\n";

TEST(BuildSandboxImage, AnExistingTagIsReusedWithOneDockerCall) {
  testing::DockerStub stub;
  // The answer ends in a newline as docker's output does, and the expected id has none, so it must
  // be trimmed on the way.
  stub.answer("image inspect", {"sha256:existing\n"});
  EXPECT_EQ(build_sandbox_image(gym_pip_spec()).value(), "sha256:existing");
  const auto calls = stub.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}",
                                                     "tavrel-sandbox-cartpole-v1:aaaaaaaaaaaa"}));
}

TEST(BuildSandboxImage, GymPipBuildsTheExactDockerfileAndRemovesTheContext) {
  testing::TempDir tmp;
  TempDirOverride tmpdir(tmp.path());
  testing::DockerStub stub;
  // Answers for one subcommand are used in the order given: the tag is absent before the build and
  // present after it.
  stub.answer("image inspect", {"", "Error: No such image", 1});
  stub.answer("image inspect", {"sha256:built\n"});
  stub.answer("build", {"Step 1/9\n"});
  // The text is checked on its own first, so a mismatch here points at the generator and one
  // further down at the writing of the file.
  EXPECT_EQ(dockerfile_text(gym_pip_spec()), kGymPipDockerfile);
  EXPECT_EQ(build_sandbox_image(gym_pip_spec()).value(), "sha256:built");

  const auto calls = stub.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"build", "-t", "tavrel-sandbox-cartpole-v1:aaaaaaaaaaaa", "."}));
  // The stub recorded the Dockerfile and the file list while the build ran; the directory itself
  // is gone by now.
  EXPECT_EQ(calls[1].dockerfile, kGymPipDockerfile);
  EXPECT_EQ(calls[1].files, (std::vector<std::string>{"Dockerfile"}));
  EXPECT_EQ(fs::path(calls[1].cwd).parent_path(), tmp.path()) << "the context lies in the temporary directory";
  EXPECT_FALSE(fs::exists(calls[1].cwd));
  EXPECT_TRUE(is_empty_dir(tmp.path()));
}

// In each case the context has been made and filled before the failure, so the removal on early
// returns is what is tested.
TEST(BuildSandboxImage, FailuresAfterTheContextExistsRemoveIt) {
  struct Row {
    const char* why;
    // Pairs of a docker subcommand and its answer, which holds standard output, standard error and
    // the exit status. An inspection that prints nothing and exits with 1 reads as an absent
    // image.
    std::vector<std::pair<std::string, StubAnswer>> answers;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a failed build lists both streams",
       {{"image inspect", {"", "", 1}}, {"build", {" out line \n", " err line \n", 1}}},
       "docker build failed:\nstdout:\nout line\nstderr:\nerr line"},
      {"a silent failed build shows its status", {{"image inspect", {"", "", 1}}, {"build", {"", "", 2}}},
       "docker build failed:\nexit status: 2"},
      {"an image missing after the build",
       {{"image inspect", {"", "", 1}}, {"build", {"ok"}}},
       "docker build completed but image id was not found"},
  };
  // The outputs in the first row have spaces around them and the expected message has not, so both
  // streams are trimmed. In the last row the build succeeds, and the inspection after it must
  // still find no image.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    testing::TempDir tmp;
    TempDirOverride tmpdir(tmp.path());
    testing::DockerStub stub;
    for (const auto& [key, a] : row.answers) stub.answer(key, a);
    const auto built = build_sandbox_image(gym_pip_spec());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().full_text(), row.error);
    EXPECT_TRUE(is_empty_dir(tmp.path()));
  }

  testing::TempDir tmp;
  TempDirOverride tmpdir(tmp.path());
  testing::DockerStub stub;
  stub.answer("image inspect", {"", "", 1});
  auto spec = gym_pip_spec();
  // The size has a number but no known unit. The value is read after the Dockerfile is written and
  // before a build starts, so the context exists and docker has seen one inspection.
  spec.build_memory = "20x";
  EXPECT_EQ(build_sandbox_image(spec).error().full_text(),
            "build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got \"20x\"");
  EXPECT_TRUE(is_empty_dir(tmp.path()));
  EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"image inspect"}));
}

// A memory limit adds two calls before the build: one looks for the builder, and one creates it
// when the first finds none. With the two image inspections and the build itself that makes five.
TEST(BuildSandboxImage, ABoundedBuildRunsOnItsBuilder) {
  testing::DockerStub stub;
  stub.answer("image inspect", {"", "", 1});
  stub.answer("image inspect", {"sha256:bounded"});
  stub.answer("buildx inspect", {"", "no builder", 1});
  stub.answer("buildx create", {"tavrel-build-20g\n"});
  stub.answer("buildx build", {""});
  auto spec = gym_pip_spec();
  // The upper-case unit shows two treatments: the builder's name has it in lower case,
  // tavrel-build-20g, while the driver options keep 20G as written.
  spec.build_memory = "20G";
  EXPECT_EQ(build_sandbox_image(spec).value(), "sha256:bounded");
  const auto calls = stub.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"buildx", "inspect", "tavrel-build-20g"}));
  // Docker counts swap into memory-swap, so equal values leave the builder no swap beyond its
  // memory.
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"buildx", "create", "--name", "tavrel-build-20g", "--driver",
                                                     "docker-container", "--driver-opt", "memory=20G", "--driver-opt",
                                                     "memory-swap=20G"}));
  EXPECT_EQ(calls[3].argv, (std::vector<std::string>{"buildx", "build", "--builder", "tavrel-build-20g", "--load", "-t",
                                                     "tavrel-sandbox-cartpole-v1:aaaaaaaaaaaa", "."}));
  // Shows that the bounded build also ran inside the prepared context.
  EXPECT_TRUE(calls[3].dockerfile.has_value());
}

using BuildSandboxImageHf = testing::HfHubFixture;

// A specification with both things that need copying, a repository and a wheel. The request names
// no revision; the commit to fetch stands in the resolved source.
ResolvedSandboxSpec hf_wheel_spec(const fs::path& wheel, const std::string& commit) {
  ResolvedSandboxSpec spec;
  spec.base_image = "python:3.12";
  spec.requested_source = HfSource{"org/env-repo", {}, "hard", {}};
  spec.resolved_source = ResolvedHfSource{"org/env-repo", commit, "hard", {}};
  // The install path must lie in the folder that packages is copied to and keep the wheel's file
  // name, or pip would not find it in the image.
  spec.tavrel_package = WheelPackage{wheel, "/opt/tavrel/packages/" + wheel.filename().string(), "00"};
  // Both names need quoting: < would redirect input in a shell, and the apostrophe would end a
  // single-quoted string.
  spec.packages = {"numpy<2", "it's"};
  spec.image_digest = std::string(64, 'b');
  return spec;
}

TEST_F(BuildSandboxImageHf, HfWheelAndTwoPackagesGiveBothCopiesAndFiveSteps) {
  testing::TempDir tmp;
  TempDirOverride tmpdir(tmp.path());
  const fs::path wheel = temp_.path() / "tavrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl";
  // The content does not matter, as the build copies the file without opening it as a wheel.
  testing::write_script(wheel, "wheel");
  testing::DockerStub stub;
  stub.answer("image inspect", {"", "", 1});
  stub.answer("image inspect", {"sha256:hf"});
  stub.answer("build", {""});
  const auto spec = hf_wheel_spec(wheel, first_);
  ASSERT_EQ(build_sandbox_image(spec, hub_url_).value(), "sha256:hf");

  // it's is quoted twice. Quoted for pip's command line it becomes 'it'"'"'s', which has five
  // single quotes, and quoting the whole script turns each of those into '"'"' again.
  const std::string expected =
      "# syntax=docker/dockerfile:1.7\n\nFROM python:3.12\n\nENV TAVREL_PORT=50051\nENV PYTHONUNBUFFERED=1\n\n"
      "WORKDIR /opt/tavrel\nCOPY source /opt/tavrel/source\nCOPY packages /opt/tavrel/packages\n\n"
      "RUN sh -lc 'python -m pip install --no-cache-dir --upgrade pip"
      " && python -m pip install --no-cache-dir '\"'\"'/opt/tavrel/packages/tavrel-0.1.0-cp312-abi3-manylinux_2_17_"
      "x86_64.whl'\"'\"'"
      " && python -m pip install --no-cache-dir gymnasium"
      " && if [ -f /opt/tavrel/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
      "/opt/tavrel/source/requirements.txt; fi"
      R"( && python -m pip install --no-cache-dir '"'"'numpy<2'"'"' '"'"'it'"'"'"'"'"'"'"'"'s'"'"'')" "\n"
      "\nEXPOSE 50051\nENTRYPOINT [\"python\", \"-m\", \"tavrel._bootstrap.sandbox_env\"]\n";
  const auto calls = stub.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].dockerfile, expected);
  // The steps are the pip upgrade, the wheel, gymnasium, the repository's requirements and the
  // extra packages, which share one step.
  EXPECT_EQ(install_steps(spec).size(), 5u);
  EXPECT_EQ(calls[1].files, (std::vector<std::string>{
                                "Dockerfile", "packages/tavrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl",
                                "source/env.py", "source/requirements.txt"}));
  EXPECT_TRUE(is_empty_dir(tmp.path()));
}

TEST_F(BuildSandboxImageHf, ACarriageReturnInTheBaseImageFailsAfterTheCopyAndTheFetch) {
  testing::TempDir tmp;
  TempDirOverride tmpdir(tmp.path());
  const fs::path wheel = temp_.path() / "tavrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl";
  testing::write_script(wheel, "wheel");
  testing::DockerStub stub;
  stub.answer("image inspect", {"", "", 1});
  auto spec = hf_wheel_spec(wheel, first_);
  // A carriage return alone must be enough to be refused as a line break.
  spec.base_image = "python:3.12\r";
  EXPECT_EQ(build_sandbox_image(spec, hub_url_).error().full_text(), "base_image must not contain newlines");
  EXPECT_EQ(git_calls().size(), 2u) << "the repository was fetched first";
  // No build was started, so the refusal came before docker saw the Dockerfile.
  EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"image inspect"}));
  EXPECT_TRUE(is_empty_dir(tmp.path()));

  // A source whose resolved form is Hugging Face but whose request is not.
  auto mismatched = hf_wheel_spec(wheel, first_);
  // The base image is valid again here, so the mismatch is the only cause left. It is noticed
  // after the wheel has been copied, and that context must go too.
  mismatched.requested_source = GymSource{"x"};
  EXPECT_EQ(build_sandbox_image(mismatched, hub_url_).error().full_text(),
            "resolved HF source did not match requested source");
  EXPECT_TRUE(is_empty_dir(tmp.path()));
}

}  // namespace image_build_test
}  // namespace tavrel::sandbox
