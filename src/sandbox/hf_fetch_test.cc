// Fetching a repository at a commit, through the real git, from the hub on
// disk.
#include "sandbox/hf_fetch.h"

#include "sandbox/testing/hf_hub_fixture.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace hf_fetch_test {

namespace fs = std::filesystem;
using FetchHfSource = testing::HfHubFixture;

// Starts from a destination that already holds a file, to show that a fetch replaces the directory
// and does not merge into it.
TEST_F(FetchHfSource, ClonesWithoutLfsChecksOutInsideAndLeavesNoGitMetadata) {
  const fs::path dest = temp_.path() / "ctx" / "source";
  fs::create_directories(dest);
  testing::write_script(dest / "stale.txt", "left from an earlier fetch\n");

  // first_ is passed as the commit, so the ENV = 1 expected below shows that the requested commit
  // was checked out.
  const auto fetched = fetch_hf_source(HfSource{"org/env-repo", {}, {}, {}}, first_, dest, hub_url_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().full_text();

  EXPECT_EQ(testing::read_file(dest / "env.py"), "ENV = 1\n") << "the first commit is checked out";
  EXPECT_TRUE(fs::exists(dest / "requirements.txt"));
  EXPECT_FALSE(fs::exists(dest / "stale.txt")) << "an existing destination is replaced";
  EXPECT_FALSE(fs::exists(dest / ".git"));

  const auto calls = git_calls();
  // Exactly two git runs are expected, so an extra git command added to the fetch must be
  // reflected here.
  ASSERT_EQ(calls.size(), 2u);
  // A recorded call holds the arguments, then the working directory. The clone is given no
  // directory of its own and so runs in the test's.
  EXPECT_EQ(calls[0], "clone --quiet --no-checkout " + url_of("org/env-repo") + " " + dest.string() + "|" +
                          fs::current_path().string() + "|1");
  EXPECT_EQ(calls[1], "checkout --quiet " + first_ + "|" + dest.string() + "|1")
      << "the checkout runs inside the clone";
}

TEST_F(FetchHfSource, ARepositorysOwnGitNeverRunsWhateverThePathHoldsFirst) {
  // The checkout runs inside the clone: a search path whose first entry is
  // "." (or empty, which means the same) would find the repository's `git`.
  const fs::path marker = temp_.path() / "own-git-ran";
  ::setenv("OWN_GIT_MARKER", marker.c_str(), 1);
  // "../own" read from inside the clone is the clone again.
  for (const std::string first : {".", "", "../own"}) {
    SCOPED_TRACE("PATH starts with '" + first + "'");
    testing::PathOverride path(first, true);
    // The directory must be named "own" for the third case: from inside temp/own, "../own" leads
    // back to temp/own. The passes share it, so the later ones also clear what the earlier one
    // left.
    const fs::path dest = temp_.path() / "own";
    const auto fetched = fetch_hf_source(HfSource{"org/own-git", {}, {}, {}}, own_git_commit_, dest, hub_url_);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().full_text();
    // The marker's path reaches child processes through OWN_GIT_MARKER; the file must not exist
    // after any of the passes.
    EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
    const auto calls = git_calls();
    ASSERT_FALSE(calls.empty());
    // Shows that the fetch got as far as the checkout, the step that runs inside the clone.
    // Without this, a missing marker could just mean that the fetch stopped early.
    EXPECT_TRUE(calls.back().starts_with("checkout --quiet " + own_git_commit_)) << calls.back();
  }
  ::unsetenv("OWN_GIT_MARKER");
}

// A repository marks its files for content filters; the host's filters for
// those names (LFS's smudge fetches from an address the repository's own
// configuration chooses) must never start, in the clone or the checkout.
TEST_F(FetchHfSource, NoContentFilterOfTheHostRunsForTheRepositorysAttributes) {
  const fs::path marker = temp_.path() / "filters-ran";
  const fs::path recorder = temp_.path() / "record-filter";
  // The recorder notes its arguments and then becomes cat, which hands the content through
  // unchanged. A smudge filter that did run would therefore not spoil the checkout, and the marker
  // is what gives it away.
  testing::write_script(recorder, "#!/bin/sh\necho \"$*\" >> '" + marker.string() + "'\nexec cat\n");
  const fs::path global = temp_.path() / "gitconfig";
  // Both ways git can start a filter are configured, a smudge command per file and a long-running
  // process. The second driver, "rec", shows that the protection does not hang on the name "lfs".
  testing::write_script(global, "[filter \"lfs\"]\n\tsmudge = " + recorder.string() + " lfs-smudge %f\n" +
                                    "\tprocess = " + recorder.string() + " lfs-process\n\trequired = true\n" +
                                    "[filter \"rec\"]\n\tsmudge = " + recorder.string() + " rec-smudge %f\n");
  ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  // The global configuration is set only around the fetch, and unset before the assertions, so a
  // failing one cannot leave it behind for later tests.
  const fs::path dest = temp_.path() / "lfs";
  const auto fetched = fetch_hf_source(HfSource{"org/lfs", {}, {}, {}}, lfs_commit_, dest, hub_url_);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().full_text();
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
  EXPECT_EQ(testing::read_file(dest / "notes.txt"), "notes\n") << "the pinned commit, as stored";
  // A Git LFS pointer is a small text file whose first line starts with "version ", which is 8
  // characters.
  EXPECT_EQ(testing::read_file(dest / "data.bin").substr(0, 8), "version ") << "the pointer, not its content";
}

// Two recorded calls show that the missing env.py is noticed only after both git commands have
// succeeded.
TEST_F(FetchHfSource, ARepositoryWithoutEnvPyFailsAfterCloneAndCheckout) {
  const fs::path dest = temp_.path() / "source";
  const auto fetched = fetch_hf_source(HfSource{"org/no-env", {}, {}, {}}, no_env_commit_, dest, hub_url_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().full_text(), "hf://org/no-env must contain env.py at the repository root");
  EXPECT_EQ(git_calls().size(), 2u);
}

TEST_F(FetchHfSource, GitFailuresNameTheCommandAndQuoteItsError) {
  const fs::path dest = temp_.path() / "source";
  // Forty times "e" has the form of a commit id but names nothing in the repository, so the clone
  // succeeds and the checkout is what fails.
  const auto bad_commit = fetch_hf_source(HfSource{"org/env-repo", {}, {}, {}}, std::string(40, 'e'), dest, hub_url_);
  ASSERT_FALSE(bad_commit.has_value());
  EXPECT_TRUE(bad_commit.error().message().starts_with("git checkout failed for " + std::string(40, 'e') + ": "))
      << bad_commit.error().message();

  // The destination still holds the clone left by the failed checkout above; this fetch has to
  // remove it before cloning.
  const auto bad_repo = fetch_hf_source(HfSource{"org/absent", {}, {}, {}}, first_, dest, hub_url_);
  ASSERT_FALSE(bad_repo.has_value());
  EXPECT_TRUE(bad_repo.error().message().starts_with("git clone failed for " + url_of("org/absent") + ": "));

  testing::TempDir empty;
  // With an empty directory as the search path, git cannot be started at all, which takes the
  // branch where run_child itself returns an error.
  testing::PathOverride no_git(empty.path(), false);
  const auto no_program = fetch_hf_source(HfSource{"org/env-repo", {}, {}, {}}, first_, dest, hub_url_);
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error().message(), "failed to clone " + url_of("org/env-repo") + "; is git installed?");
  // The system's text may appear in the chain, but no link may carry an errno, since that is what
  // marks a missing program.
  for (const FailureLink& link : no_program.error().chain()) {
    EXPECT_FALSE(link.os_error.has_value()) << "a missing git must not read as a missing docker";
  }
}

}  // namespace hf_fetch_test
}  // namespace tavrel::sandbox
