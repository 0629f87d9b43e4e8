// Resolving a sandbox specification: settings, checks in order, policy,
// and the digest that names the image.
#include "sandbox/sandbox_spec.h"

#include "sandbox/child_process.h"
#include "sandbox/sandbox_settings.h"
#include "sandbox/testing/hf_hub_fixture.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrel::sandbox {
namespace sandbox_spec_test {

namespace fs = std::filesystem;

// The environment variables these tests depend on. SandboxVariables clears and restores just the
// names listed here, so a further variable read by the resolver has to be added, or a value from
// the developer's shell would leak into the expected defaults.
constexpr const char* kVariables[] = {"TAVREL_SANDBOX_BASE_IMAGE", "TAVREL_SANDBOX_BUILD_MEMORY",
                                      "TAVREL_SANDBOX_TAVREL_PACKAGE"};
// A hub nothing can be fetched from: any git call against it fails loudly.
constexpr const char* kNoHub = "file:///nonexistent-tavrel-hub";
// Forty lower-case hexadecimal digits, the length the revision policy asks for. Tests derive the
// bad lengths from it: substr(1) leaves 39 digits and appending "0" makes 41.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// Clears the three sandbox variables for a test and puts them back after.
class SandboxVariables {
 public:
  SandboxVariables() {
    // The old value is copied into a string before unsetenv runs, because the pointer from getenv
    // may not stay valid once the environment changes.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // nullopt records that the variable was not set at all, which the destructor must tell apart
      // from a variable set to the empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Scopes may nest: an inner object saved the state the outer one had made, and destruction in
  // reverse order brings that state back first, then the original one.
  ~SandboxVariables() {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is removed again. Setting it to "" instead would leave the
      // process with a variable it did not start with.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Replaces an existing value. The name should come from kVariables, since the destructor does
  // not undo a change to any other variable.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // One entry for each name in kVariables, with its value from before construction.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs each test with the sandbox variables cleared and with a hub address that cannot serve
// anything, so a result depends on the options and on what the test sets itself.
class SandboxSpec : public ::testing::Test {
 protected:
  // Gives back the raw result, for tests that expect a failure. It passes kNoHub, so a source that
  // unexpectedly needed the hub would fail here and never touch the network.
  std::expected<ResolvedSandboxSpec, SandboxError> resolve(SandboxSource source, SandboxOptions options = {}) {
    return resolve_sandbox_spec(std::move(source), std::move(options), kNoHub);
  }
  ResolvedSandboxSpec resolve_ok(SandboxSource source, SandboxOptions options = {}) {
    auto spec = resolve(std::move(source), std::move(options));
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(spec.has_value()) << spec.error().text();
    // After a failure the test goes on with an empty specification. Its later expectations then
    // fail too, but nothing dereferences a missing value.
    return spec ? std::move(*spec) : ResolvedSandboxSpec{};
  }
  // Built before the test body and destroyed after it, which gives the clearing and the restoring
  // without SetUp or TearDown.
  SandboxVariables vars_;
};

// Fixes the repository and leaves the last two fields empty, so the revision is the one thing a
// policy row varies.
HfSource hf(std::optional<std::string> revision) { return HfSource{"org/env-repo", std::move(revision), {}, {}}; }

// Pins what an empty SandboxOptions resolves to. A changed default image or package spec also
// changes the digest test below, because both values are part of the hashed text.
TEST_F(SandboxSpec, DefaultsForAGymSource) {
  const auto spec = resolve_ok(GymSource{"CartPole-v1"});
  EXPECT_EQ(spec.base_image, "python:3.11-slim");
  // Wrapping the expected value in the variant compares the alternative as well as the text: a
  // wheel package would not be equal to it.
  EXPECT_EQ(spec.tavrel_package, SandboxPackage(PipPackage{"tavrel==0.1.0rc8"}));
  EXPECT_TRUE(spec.packages.empty());
  EXPECT_TRUE(spec.imports.empty());
  EXPECT_EQ(spec.num_envs, 1u);
  EXPECT_EQ(spec.vectorization_mode, VectorizationMode::Sync);
  EXPECT_EQ(spec.build_memory, std::nullopt);
  // Missing kwargs become an empty JSON object, not null.
  EXPECT_EQ(spec.kwargs, base::JsonValue::object({}));
  EXPECT_EQ(spec.schema_version, 1u);
  EXPECT_EQ(spec.requested_source, SandboxSource(GymSource{"CartPole-v1"}));
  // A gym source has no revision to pin, so the resolved source equals the requested one.
  EXPECT_EQ(spec.resolved_source, ResolvedSandboxSource(GymSource{"CartPole-v1"}));
}

// Holds the digest to a hash made by an outside program, so an error in the resolver's own hashing
// or serialising cannot confirm itself.
TEST_F(SandboxSpec, TheCartPoleDigestIsTheHashOfTheExactCompactText) {
  // The compiler joins the two raw literals with nothing between them. Key order and the lack of
  // spaces count, since one byte more gives another hash. The settings num_envs,
  // vectorization_mode, kwargs and build_memory do not appear in the text.
  const std::string text =
      R"({"schema_version":1,"source":{"kind":"gym","env_id":"CartPole-v1"},"base_image":"python:3.11-slim",)"
      R"("tavrel_package":{"kind":"pip","spec":"tavrel==0.1.0rc8"},"packages":[],"imports":[]})";
  // The oracle is sha256sum over the text written to a file.
  testing::TempDir dir;
  // The file has to hold exactly these bytes; a newline at the end would be hashed along with
  // them.
  testing::write_script(dir.path() / "spec.json", text);
  auto oracle = run_child(ChildCommand{"sha256sum", {(dir.path() / "spec.json").string()}, std::nullopt, std::nullopt});
  // The result is tested before it is dereferenced, so a machine where sha256sum cannot run fails
  // here with a clear cause.
  ASSERT_TRUE(oracle && oracle->status.success());
  // sha256sum prints the digest, then the file name. A SHA-256 digest is 32 bytes, hence 64
  // hexadecimal digits to keep.
  const std::string expected = oracle->stdout_text().substr(0, 64);

  const auto spec = resolve_ok(GymSource{"CartPole-v1"});
  EXPECT_EQ(spec.image_digest, expected);
  // The literal prefix catches a change made to the serialised text and to the copy above at the
  // same time, which the comparison with the oracle would let through.
  EXPECT_TRUE(spec.image_digest.starts_with("6c8f1009d9f5")) << spec.image_digest;
  // The tag joins the lower-cased slug of the source, CartPole-v1 becoming cartpole-v1, with the
  // first 12 digits of the digest.
  EXPECT_EQ(image_tag(spec), "tavrel-sandbox-cartpole-v1:6c8f1009d9f5");
}

// Separates the settings that select an image from those that apply to a container or to the
// build. If one of the latter entered the digest, a start that differs only there would name a
// different image.
TEST_F(SandboxSpec, OnlyWhatShapesTheImageChangesTheDigest) {
  const auto base = resolve_ok(GymSource{"CartPole-v1"}, SandboxOptions{.packages = {"a", "b"}});
  // Has the same packages as base and changes the four settings that must leave the digest alone.
  SandboxOptions container_only{.packages = {"a", "b"}};
  container_only.kwargs = base::JsonValue::object({{"render_mode", base::JsonValue::string("rgb_array")}});
  container_only.num_envs = 8;
  container_only.vectorization_mode = VectorizationMode::Async;
  container_only.build_memory = "20g";
  const auto same = resolve_ok(GymSource{"CartPole-v1"}, container_only);
  EXPECT_EQ(same.image_digest, base.image_digest);
  EXPECT_EQ(image_tag(same), image_tag(base));
  // Equal digests alone could mean that the options were dropped, so two of the changed settings
  // are read back from the specification.
  EXPECT_EQ(same.num_envs, 8u);
  EXPECT_EQ(same.kwargs, container_only.kwargs);

  // The same two packages in the other order: the digest covers the list as given, not a sorted
  // set.
  const auto swapped = resolve_ok(GymSource{"CartPole-v1"}, SandboxOptions{.packages = {"b", "a"}});
  EXPECT_NE(swapped.image_digest, base.image_digest);
  EXPECT_NE(image_tag(swapped), image_tag(base));
  const auto with_import = resolve_ok(GymSource{"CartPole-v1"}, SandboxOptions{.packages = {"a", "b"}, .imports = {"m"}});
  EXPECT_NE(with_import.image_digest, base.image_digest);
}

// Checks the order in which a value is chosen: the option, then the variable, then the default. A
// blank option already settles the base image and the build memory, so the variable is not
// consulted after it.
TEST_F(SandboxSpec, OptionsVariablesAndDefaults) {
  struct Row {
    const char* why;
    SandboxOptions options;
    std::vector<std::pair<const char*, std::string>> variables;
    std::string base_image;
    std::optional<std::string> build_memory;
    // The expected spec is compared as a pip package, so a row cannot describe a wheel.
    std::string package;  // the pip spec
  };
  const char* kBase = "TAVREL_SANDBOX_BASE_IMAGE";
  const char* kMemory = "TAVREL_SANDBOX_BUILD_MEMORY";
  const char* kPackage = "TAVREL_SANDBOX_TAVREL_PACKAGE";
  // Base image " python:3.12 " with the variable at python:3.9 gives python:3.12, trimmed. With
  // the option at two spaces the result is python:3.11-slim, not python:3.9. For the build memory,
  // which has no default, a blank option gives nullopt.
  const std::vector<Row> rows = {
      {"a blank option is the default, the variable unread", SandboxOptions{.base_image = "  "},
       {{kBase, "python:3.9"}}, "python:3.11-slim", std::nullopt, "tavrel==0.1.0rc8"},
      {"an option is trimmed", SandboxOptions{.base_image = " python:3.12 "}, {{kBase, "python:3.9"}},
       "python:3.12", std::nullopt, "tavrel==0.1.0rc8"},
      {"the variable without an option", {}, {{kBase, " python:3.9 "}}, "python:3.9", std::nullopt,
       "tavrel==0.1.0rc8"},
      {"a blank variable does not count", {}, {{kBase, "   "}}, "python:3.11-slim", std::nullopt,
       "tavrel==0.1.0rc8"},
      {"a non-UTF-8 variable does not count", {}, {{kBase, "py\xFFthon"}, {kPackage, "\xFE"}}, "python:3.11-slim",
       std::nullopt, "tavrel==0.1.0rc8"},
      {"a blank memory option is absent, the variable unread", SandboxOptions{.build_memory = " "},
       {{kMemory, "8g"}}, "python:3.11-slim", std::nullopt, "tavrel==0.1.0rc8"},
      {"the memory variable is trimmed", {}, {{kMemory, "  8g  "}}, "python:3.11-slim", "8g", "tavrel==0.1.0rc8"},
      {"the memory option wins", SandboxOptions{.build_memory = "4g"}, {{kMemory, "8g"}}, "python:3.11-slim", "4g",
       "tavrel==0.1.0rc8"},
      {"an empty package variable falls back to the default", {}, {{kPackage, ""}}, "python:3.11-slim",
       std::nullopt, "tavrel==0.1.0rc8"},
      {"the package variable", {}, {{kPackage, " tavrel>=0.1 "}}, "python:3.11-slim", std::nullopt, "tavrel>=0.1"},
      {"the package option wins", SandboxOptions{.tavrel_package = "tavrel==9"}, {{kPackage, "tavrel>=0.1"}},
       "python:3.11-slim", std::nullopt, "tavrel==9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A new object for each row: its destructor at the end of the iteration removes what the row
    // has set, so one row's variables do not reach the next.
    SandboxVariables scoped;
    for (const auto& [name, value] : row.variables) scoped.set(name, value);
    // The row is const, so the options are copied into the call and the table stays intact.
    const auto spec = resolve_ok(GymSource{"CartPole-v1"}, row.options);
    EXPECT_EQ(spec.base_image, row.base_image);
    EXPECT_EQ(spec.build_memory, row.build_memory);
    EXPECT_EQ(spec.tavrel_package, SandboxPackage(PipPackage{row.package}));
  }
}

// Compares kind and message for each refused input. Rows with two faults fix which check comes
// first, since only the first failure is reported.
TEST_F(SandboxSpec, FieldFailuresInTheirOrderAndKinds) {
  struct Row {
    const char* why;
    SandboxSource source;
    SandboxOptions options;
    std::vector<std::pair<const char*, std::string>> variables;
    // The whole expected error, kind included: a bad tavrel_package is WheelResolution, while a
    // bad entry in packages is InvalidOption.
    SandboxError error;
  };
  const auto invalid = [](std::string m) { return SandboxError{SandboxErrorKind::InvalidOption, std::move(m)}; };
  const auto policy = [](std::string m) { return SandboxError{SandboxErrorKind::HfPolicy, std::move(m)}; };
  // Reported when trust_remote_code is not set. That check comes before the one on the revision,
  // so a full SHA does not help.
  const std::string trust =
      "hf:// sandbox sources execute remote code from env.py and requirements.txt; pass trust_remote_code=True only "
      "for sources you trust";
  // For a source that names no revision at all; a revision that is present but not a full SHA gets
  // the next text.
  const std::string unpinned =
      "hf:// sandbox sources must pin a full 40-character git SHA by default; pass allow_unpinned_hf=True to opt "
      "into branch/tag resolution";
  const std::string not_sha =
      "hf:// sandbox revision must be a full 40-character git SHA by default; pass allow_unpinned_hf=True to opt "
      "into branch/tag resolution";
  const std::vector<Row> rows = {
      {"a newline in the base image variable", GymSource{"x"}, {}, {{"TAVREL_SANDBOX_BASE_IMAGE", "python\n:3"}},
       invalid("base_image must not contain newlines")},
      {"the base image before num_envs", GymSource{"x"}, SandboxOptions{.base_image = "a\rb", .num_envs = 0}, {},
       invalid("base_image must not contain newlines")},
      {"an empty package option", GymSource{"x"}, SandboxOptions{.tavrel_package = ""}, {},
       {SandboxErrorKind::WheelResolution, "tavrel_package must not be empty"}},
      {"a blank element of packages", GymSource{"x"}, SandboxOptions{.packages = {"ok", " "}}, {},
       invalid("packages must not be empty")},
      {"a newline inside imports", GymSource{"x"}, SandboxOptions{.imports = {"a\nb"}}, {},
       invalid("imports must not contain newlines")},
      {"a package that pip would read as an option", GymSource{"x"},
       SandboxOptions{.packages = {"numpy", "--index-url=http://127.0.0.1:1/simple"}}, {},
       invalid("packages must not start with '-': \"--index-url=http://127.0.0.1:1/simple\"")},
      {"a requirements file as a package", GymSource{"x"}, SandboxOptions{.packages = {"-r /etc/passwd"}}, {},
       invalid("packages must not start with '-': \"-r /etc/passwd\"")},
      {"a package selection that is an option", GymSource{"x"}, SandboxOptions{.tavrel_package = "-r/etc/passwd"}, {},
       {SandboxErrorKind::WheelResolution, "tavrel_package must not start with '-': \"-r/etc/passwd\""}},
      {"an escape character inside a package", GymSource{"x"}, SandboxOptions{.packages = {"a\x1b[2Jb"}}, {},
       invalid("packages must not contain control characters: \"a\\u{1b}[2Jb\"")},
      {"a vertical tab inside the base image", GymSource{"x"}, SandboxOptions{.base_image = "python\v:3"}, {},
       invalid("base_image must not contain control characters: \"python\\u{b}:3\"")},
      {"a base image that is a flag of FROM", GymSource{"x"}, SandboxOptions{.base_image = " --help"}, {},
       invalid("base_image must not start with '-': \"--help\"")},
      {"a base image variable that is a flag of FROM", GymSource{"x"}, {},
       {{"TAVREL_SANDBOX_BASE_IMAGE", "--platform=linux/arm64 python:3.11-slim"}},
       invalid("base_image must not start with '-': \"--platform=linux/arm64 python:3.11-slim\"")},
      {"the base image before the package", GymSource{"x"}, SandboxOptions{.base_image = "-x", .tavrel_package = ""},
       {}, invalid("base_image must not start with '-': \"-x\"")},
      {"no trust even when pinned", hf(kSha), SandboxOptions{}, {}, policy(trust)},
      {"trust without a revision", hf(std::nullopt), SandboxOptions{.trust_remote_code = true}, {}, policy(unpinned)},
      {"39 digits", hf(kSha.substr(1)), SandboxOptions{.trust_remote_code = true}, {}, policy(not_sha)},
      {"41 digits", hf(kSha + "0"), SandboxOptions{.trust_remote_code = true}, {}, policy(not_sha)},
      {"a branch", hf("main"), SandboxOptions{.trust_remote_code = true}, {}, policy(not_sha)},
      {"policy before num_envs", hf("main"), SandboxOptions{.num_envs = 0, .trust_remote_code = true}, {},
       policy(not_sha)},
      {"num_envs 0", GymSource{"x"}, SandboxOptions{.num_envs = 0}, {}, invalid("num_envs must be at least 1")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SandboxVariables scoped;
    for (const auto& [name, value] : row.variables) scoped.set(name, value);
    const auto spec = resolve(row.source, row.options);
    // A fatal check, because error() below must not be called on a result that holds a value. It
    // ends the test, so the rows after a wrongly accepted one do not run.
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error(), row.error);
  }
  // The rows compare the bare message; text() puts the words for the kind in front of it.
  EXPECT_EQ(resolve(GymSource{"x"}, SandboxOptions{.num_envs = 0}).error().text(),
            "invalid sandbox option: num_envs must be at least 1");
}

// Each element is trimmed by itself and the order of the caller is kept: " b ", "a" becomes "b",
// "a". The order matters because it is part of the digest.
TEST_F(SandboxSpec, ListsAreTrimmedInOrder) {
  const auto spec = resolve_ok(GymSource{"x"}, SandboxOptions{.packages = {" b ", "a"}, .imports = {" m "}});
  EXPECT_EQ(spec.packages, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(spec.imports, (std::vector<std::string>{"m"}));
}

// A full SHA is accepted in either case and used as it is. The hub address of the fixture cannot
// be fetched from, so an attempt to resolve the revision would turn into a failure.
TEST_F(SandboxSpec, APinnedUpperCaseShaPassesWithoutResolving) {
  std::string upper = kSha;
  // The cast to unsigned char is needed because toupper is undefined for negative values of char.
  // Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HfSource source{"org/env-repo", upper, "s", {}};
  const auto spec = resolve_ok(source, SandboxOptions{.trust_remote_code = true});
  // The revision stays in upper case; it is not folded to the usual lower-case form.
  EXPECT_EQ(spec.resolved_source, ResolvedSandboxSource(ResolvedHfSource{"org/env-repo", upper, "s", std::nullopt}));
  EXPECT_EQ(spec.requested_source, SandboxSource(source));
  // The slash in the repository name becomes a hyphen, and the third field of the source, "s", is
  // appended to the slug.
  EXPECT_EQ(image_tag(spec), "tavrel-sandbox-org-env-repo-s:" + spec.image_digest.substr(0, 12));
}

// The location of a wheel is part of the digest text along with its content hash, so equal bytes
// in two directories give two images.
TEST_F(SandboxSpec, TheSameWheelElsewhereIsAnotherImage) {
  testing::TempDir dir;
  const std::string name = "tavrel-0.1.0-cp311-abi3-manylinux_2_17_x86_64.whl";
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  // The content does not have to be a real wheel: it is hashed here, not installed.
  testing::write_script(dir.path() / "a" / name, "same bytes");
  testing::write_script(dir.path() / "b" / name, "same bytes");
  const auto a = resolve_ok(GymSource{"x"}, SandboxOptions{.tavrel_package = (dir.path() / "a" / name).string()});
  const auto b = resolve_ok(GymSource{"x"}, SandboxOptions{.tavrel_package = (dir.path() / "b" / name).string()});
  // std::get throws if the option was not taken as a wheel, so this line also proves which
  // alternative was chosen.
  EXPECT_EQ(std::get<WheelPackage>(a.tavrel_package).sha256, std::get<WheelPackage>(b.tavrel_package).sha256);
  EXPECT_NE(a.image_digest, b.image_digest);

  // A directory name that is not UTF-8 cannot be written into the digest text.
  const fs::path odd = dir.path() / "odd\xFF";
  // Linux accepts any byte in a file name except the slash and NUL, so a directory whose name ends
  // in 0xFF can really be made.
  fs::create_directories(odd);
  testing::write_script(odd / name, "same bytes");
  // The wheel exists, so the failure comes from its path, and it is an InvalidOption, not a
  // WheelResolution.
  EXPECT_EQ(resolve(GymSource{"x"}, SandboxOptions{.tavrel_package = (odd / name).string()}).error(),
            (SandboxError{SandboxErrorKind::InvalidOption, "path contains invalid UTF-8 characters"}));
}

using SandboxSpecHub = testing::HfHubFixture;

// Uses the repositories of the hub fixture in place of kNoHub, because here the revision has to be
// looked up.
TEST_F(SandboxSpecHub, UnpinnedSourcesResolveThroughTheHub) {
  // This fixture does not derive from SandboxSpec, so the variables have to be cleared by the test
  // itself.
  SandboxVariables vars;
  const auto head = resolve_sandbox_spec(HfSource{"org/env-repo", {}, {}, {}},
                                         SandboxOptions{.trust_remote_code = true, .allow_unpinned_hf = true}, hub_url_);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  // Without a revision the source resolves to the commit the fixture holds as second_.
  EXPECT_EQ(std::get<ResolvedHfSource>(head->resolved_source).resolved_revision, second_);
  const auto missing = resolve_sandbox_spec(HfSource{"org/env-repo", "nope", {}, {}},
                                            SandboxOptions{.trust_remote_code = true, .allow_unpinned_hf = true},
                                            hub_url_);
  // With both permissions given, an unknown name gets past the policy and fails at the lookup, so
  // the kind is HfResolve and not HfPolicy.
  EXPECT_EQ(missing.error(),
            (SandboxError{SandboxErrorKind::HfResolve, "unable to resolve revision 'nope' to a tag or branch for " +
                                                           url_of("org/env-repo")}));
}

// No value means Sync. The text is trimmed but its case counts, so " async " is accepted while "
// Async " is refused, and the message quotes the trimmed form.
TEST(VectorizationMode, Table) {
  EXPECT_EQ(parse_vectorization_mode(std::nullopt).value(), VectorizationMode::Sync);
  EXPECT_EQ(parse_vectorization_mode("sync").value(), VectorizationMode::Sync);
  EXPECT_EQ(parse_vectorization_mode(" async ").value(), VectorizationMode::Async);
  EXPECT_EQ(parse_vectorization_mode(" Async ").error(),
            (SandboxError{SandboxErrorKind::InvalidOption, "vectorization_mode must be 'sync' or 'async', got 'Async'"}));
  EXPECT_EQ(vectorization_mode_text(VectorizationMode::Async), "async");
}

// Pip requirements write pre-releases without the hyphen and the dot: 0.1.0-rc.8 becomes 0.1.0rc8,
// which is the version in the default requirement checked first.
TEST(PackageRequirement, PythonPreReleaseForms) {
  EXPECT_EQ(package_requirement(), "tavrel==0.1.0rc8");
  // The last row has two markers: "-beta." is replaced by "b" and the earlier "-rc." stays as it
  // was, which shows that one marker is rewritten and not both.
  const std::pair<const char*, const char*> rows[] = {
      {"0.1.0-rc.8", "0.1.0rc8"}, {"1.0.0-alpha.2", "1.0.0a2"}, {"1.0.0-beta.3", "1.0.0b3"},
      {"1.0.0", "1.0.0"},         {"1.0-rc.1-beta.2", "1.0-rc.1b2"},  // "-beta." is looked for before "-rc."
  };
  for (const auto& [version, python] : rows) EXPECT_EQ(python_package_version(version), python) << version;
}

}  // namespace sandbox_spec_test
}  // namespace tavrel::sandbox
