// Revision resolution: the ls-remote reader, and resolution against a hub
// of bare repositories on disk through the real git.
#include "sandbox/hf_revision.h"

#include "sandbox/testing/hf_hub_fixture.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace hf_revision_test {

// Forty hexadecimal digits make a well-formed SHA-1 object id. Two different ones are needed to
// tell a repeated line, which merges, from a real conflict between refs.
const std::string kA(40, 'a');
const std::string kB(40, 'b');

// Feeds fixed texts to parse_ls_remote, without git or a repository. The accepted id lengths are
// 40 and 64: 39 digits are refused, and so are 40 characters that are not hexadecimal.
TEST(ParseLsRemote, Table) {
  struct Row {
    std::string output;
    // Empty in a row without an error means that the ref was not found, which the parser reports
    // as a success holding no id.
    std::optional<std::string> id;
    // Empty when parsing must succeed; otherwise the whole message, compared exactly.
    std::string error;
    const char* why = "";
  };
  const std::vector<Row> rows = {
      {kA + "\trefs/heads/main\n", kA, ""},
      {kA + "\trefs/tags/v1\n" + kA + "\trefs/tags/v1\n", kA, "", "consecutive repeats merge"},
      {"\n  \n" + kA + "\tHEAD\n\n", kA, "", "empty lines are skipped"},
      {std::string(64, 'c') + "\tHEAD\n", std::string(64, 'c'), "", "a SHA-256 object id"},
      {"", std::nullopt, "", "empty output is not found"},
      {kA + "\trefs/tags/v1\n" + kB + "\trefs/heads/v1\n", std::nullopt,
       "revision 'refs/tags/v1' is ambiguous: it matched multiple refs"},
      {"garbage line\n", std::nullopt, "unexpected git ls-remote output: garbage line", "no tab"},
      {"--upload-pack=x\tHEAD\n", std::nullopt, "unexpected git ls-remote output: --upload-pack=x\tHEAD",
       "an id that could become an option of git checkout"},
      {std::string(39, 'a') + "\tHEAD\n", std::nullopt,
       "unexpected git ls-remote output: " + std::string(39, 'a') + "\tHEAD"},
      {std::string(40, 'g') + "\tHEAD\n", std::nullopt,
       "unexpected git ls-remote output: " + std::string(40, 'g') + "\tHEAD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // One ref name serves every row, although some outputs print HEAD or refs/heads/main. Those
    // still yield their id, so the printed name need not equal the requested one. Among the
    // expected messages only the ambiguity one quotes the name.
    const auto parsed = parse_ls_remote(row.output, "refs/tags/v1");
    if (row.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, row.id);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), row.error);
    }
  }
}

using ResolveHfRevision = testing::HfHubFixture;

// HEAD stands in for an absent revision and takes a single query, where a name may need two.
TEST_F(ResolveHfRevision, NoRevisionResolvesHead) {
  const auto commit = resolve_hf_revision(HfSource{"org/env-repo", {}, {}, {}}, hub_url_);
  ASSERT_TRUE(commit.has_value()) << commit.error();
  EXPECT_EQ(*commit, second_);
  const auto calls = git_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The bar belongs to the compared prefix, so a longer last argument that merely begins with HEAD
  // would not match.
  EXPECT_TRUE(calls[0].starts_with("ls-remote -- " + url_of("org/env-repo") + " HEAD|")) << calls[0];
}

// A full object id already names its commit, so it comes back as given, upper case included, and
// the hub is not asked.
TEST_F(ResolveHfRevision, AFullShaOfEitherCaseRunsNoGit) {
  std::string upper = first_;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& sha : {first_, upper}) {
    const auto commit = resolve_hf_revision(HfSource{"org/env-repo", sha, {}, {}}, hub_url_);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(*commit, sha);
  }
  EXPECT_TRUE(git_calls().empty());
}

// A name is tried as a tag first and as a branch only when no such tag exists. The fixture's v1 is
// both, at different commits, so the id shows which one won.
TEST_F(ResolveHfRevision, TagsBeatBranchesAndSlashesAreAllowed) {
  const auto tag = resolve_hf_revision(HfSource{"org/env-repo", "v1", {}, {}}, hub_url_);
  ASSERT_TRUE(tag.has_value()) << tag.error();
  EXPECT_EQ(*tag, first_) << "tag v1 is at the first commit, branch v1 at the second";
  const auto branch = resolve_hf_revision(HfSource{"org/env-repo", "feature/x", {}, {}}, hub_url_);
  ASSERT_TRUE(branch.has_value()) << branch.error();
  EXPECT_EQ(*branch, first_);
  const auto calls = git_calls();
  // v1 is found at its first query and feature/x needs two, refs/tags and then refs/heads, which
  // makes three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("ls-remote -- " + url_of("org/env-repo") + " refs/tags/v1|"));
  EXPECT_TRUE(calls[1].starts_with("ls-remote -- " + url_of("org/env-repo") + " refs/tags/feature/x|"));
  EXPECT_TRUE(calls[2].starts_with("ls-remote -- " + url_of("org/env-repo") + " refs/heads/feature/x|"));
}

TEST_F(ResolveHfRevision, RefusedRevisionsFailBeforeGitRuns) {
  const std::pair<std::string, std::string> rows[] = {
      {"-x", "revision must not start with '-': '-x'"},
      {"--upload-pack=evil", "revision must not start with '-': '--upload-pack=evil'"},
  };
  for (const auto& [revision, message] : rows) {
    EXPECT_EQ(resolve_hf_revision(HfSource{"org/env-repo", revision, {}, {}}, hub_url_).error(), message);
  }
  // Each sample starts with a plain letter, so the check for a leading dash cannot be what refuses
  // it. The characters *, ? and [ matter most, because git ls-remote reads its ref arguments as
  // patterns and could match other refs.
  for (const char* bad : {"a*", "a?", "a[", "a\\b", "a]", "a^", "a~1", "a:b", "a b"}) {
    EXPECT_EQ(resolve_hf_revision(HfSource{"org/env-repo", bad, {}, {}}, hub_url_).error(),
              std::string("revision contains characters that are not allowed in a tag or branch name: '") + bad + "'");
  }
  EXPECT_TRUE(git_calls().empty());
}

TEST_F(ResolveHfRevision, MissingRefsAndMissingGit) {
  const std::string url = url_of("org/env-repo");
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env-repo", "x", {}, {}}, hub_url_).error(),
            "unable to resolve revision 'x' to a tag or branch for " + url);
  // This repository does not exist under the hub, so git runs and fails, unlike the case above,
  // where git succeeds and finds no ref.
  const auto missing_repo = resolve_hf_revision(HfSource{"org/absent", {}, {}, {}}, hub_url_);
  ASSERT_FALSE(missing_repo.has_value());
  EXPECT_TRUE(missing_repo.error().starts_with("git ls-remote failed for " + url_of("org/absent") + ": "))
      << missing_repo.error();

  // The override lasts until the end of the test, so checks that need git must stand above it. It
  // is declared after the directory and is therefore undone before the directory goes.
  testing::TempDir empty;
  testing::PathOverride no_git(empty.path(), false);
  EXPECT_EQ(resolve_hf_revision(HfSource{"org/env-repo", {}, {}, {}}, hub_url_).error(),
            "failed to query " + url + "; is git installed?");
}

}  // namespace hf_revision_test
}  // namespace tavrel::sandbox
