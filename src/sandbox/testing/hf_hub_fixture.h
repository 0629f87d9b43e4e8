// A Hugging Face hub on the local disk: bare repositories under a
// "file://" base address, reached with the real `git`, behind a logging
// `git` wrapper first on PATH that records each call's arguments, working
// directory and GIT_LFS_SKIP_SMUDGE.
//
// Repository "org/env-repo": commit `first` (env.py, requirements.txt) and
// `second` (env.py changed) on main (HEAD is `second`); tag v1 at `first`
// and branch v1 at `second`, so a tag and a branch share a name; branch
// feature/x at `first`. Repository "org/no-env": one commit without env.py.
// Repository "org/own-git": env.py beside an executable `git` of its own that
// appends a line to the file OWN_GIT_MARKER names, the program a host must
// never run. Repository "org/lfs": env.py, data.bin and notes.txt, whose
// .gitattributes hands them to the filters "lfs" and "rec"; its pinned commit
// `lfs` is behind HEAD, so a checkout of it writes the files.
#pragma once

#include "sandbox/child_process.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::sandbox::testing {

class HfHubFixture : public ::testing::Test {
 protected:
  // The repositories are made once per suite; each test gets its own
  // wrapper log and PATH.
  static void SetUpTestSuite() {
    hub_ = new Hub;
    const auto& root = hub_->temp.path();
    hub_->dir = root / "hub";
    const auto work = root / "work-env";
    git({"init", "--quiet", "-b", "main", work.string()});
    write_file(work / "env.py", "ENV = 1\n");
    write_file(work / "requirements.txt", "numpy\n");
    hub_->first = commit(work, "first");
    git({"tag", "v1"}, work);
    git({"branch", "feature/x"}, work);
    write_file(work / "env.py", "ENV = 2\n");
    hub_->second = commit(work, "second");
    git({"branch", "v1"}, work);
    git({"clone", "--quiet", "--bare", work.string(), (hub_->dir / "org" / "env-repo").string()});

    const auto bare = root / "work-bare";
    git({"init", "--quiet", "-b", "main", bare.string()});
    write_file(bare / "README.md", "nothing here\n");
    hub_->no_env = commit(bare, "readme");
    git({"clone", "--quiet", "--bare", bare.string(), (hub_->dir / "org" / "no-env").string()});

    const auto own = root / "work-own-git";
    git({"init", "--quiet", "-b", "main", own.string()});
    write_file(own / "env.py", "ENV = 3\n");
    write_script(own / "git", "#!/bin/sh\necho \"$*\" >> \"${OWN_GIT_MARKER:-/dev/null}\"\n");
    hub_->own_git = commit(own, "own git");
    git({"clone", "--quiet", "--bare", own.string(), (hub_->dir / "org" / "own-git").string()});

    const auto lfs = root / "work-lfs";
    git({"init", "--quiet", "-b", "main", lfs.string()});
    write_file(lfs / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n*.txt filter=rec\n");
    write_file(lfs / "env.py", "ENV = 4\n");
    write_file(lfs / "data.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:00\nsize 1\n");
    write_file(lfs / "notes.txt", "notes\n");
    hub_->lfs = commit(lfs, "lfs");
    write_file(lfs / "notes.txt", "later notes\n");
    commit(lfs, "later");
    git({"clone", "--quiet", "--bare", lfs.string(), (hub_->dir / "org" / "lfs").string()});
  }

  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    hub_url_ = "file://" + hub_->dir.string();
    first_ = hub_->first;
    second_ = hub_->second;
    no_env_commit_ = hub_->no_env;
    own_git_commit_ = hub_->own_git;
    lfs_commit_ = hub_->lfs;
    bin_ = temp_.path() / "bin";
    std::filesystem::create_directories(bin_);
    log_ = temp_.path() / "git.log";
    write_script(bin_ / "git",
                 "#!/bin/sh\n"
                 "printf '%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"${GIT_LFS_SKIP_SMUDGE-unset}\" >> '" +
                     log_.string() + "'\n"
                     "exec /usr/bin/git \"$@\"\n");
    path_ = std::make_unique<PathOverride>(bin_);
  }

  void TearDown() override { path_.reset(); }

  // The calls the wrapper saw, one "args|cwd|lfs" line each.
  std::vector<std::string> git_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string url_of(const std::string& repo) const { return hub_url_ + "/" + repo; }

  TempDir temp_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
  std::string hub_url_;
  std::string first_;
  std::string second_;
  std::string no_env_commit_;
  std::string own_git_commit_;
  std::string lfs_commit_;
  std::unique_ptr<PathOverride> path_;

 private:
  struct Hub {
    TempDir temp;
    std::filesystem::path dir;
    std::string first;
    std::string second;
    std::string no_env;
    std::string own_git;
    std::string lfs;
  };
  static inline Hub* hub_ = nullptr;

  static std::string git(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    std::vector<std::string> full = {"-c", "user.name=test", "-c", "user.email=test@example.invalid",
                                     "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    ChildCommand command{"/usr/bin/git", full, std::nullopt, std::nullopt};
    if (!cwd.empty()) command.working_dir = cwd;
    auto run = run_child(command);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_text() : "git did not start");
    if (!run) return {};
    std::string out = run->stdout_text();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  static std::string commit(const std::filesystem::path& work, const std::string& message) {
    git({"add", "-A"}, work);
    git({"commit", "--quiet", "-m", message}, work);
    return git({"rev-parse", "HEAD"}, work);
  }
};

}  // namespace tavrel::sandbox::testing
