/*
 * Exercises the atomic write on real files in a temporary account home. One test covers directory
 * creation, replacement and naming; the other prepares a leftover file and then a symlink under
 * the temporary name, and checks that owner-only writes go through neither.
 */
#include "cli/write_file_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/testing/account_home.h"

namespace tavrel::cli {
namespace write_file_atomic_test {

using testing::AccountHome;

// Uses lstat, so a symlink would report its own mode and not that of the file it points to. The
// mask drops the file type bits.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteFileAtomic, CreatesDirectoriesAndReplacesWhole) {
  AccountHome home;
  const auto target = home.root() / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_file_atomic(target, "one", false));
  ASSERT_TRUE(write_file_atomic(target, "two", false));
  EXPECT_EQ(AccountHome::read_file(target), "two");
  EXPECT_FALSE(std::filesystem::exists(atomic_temporary_path(target)));
  EXPECT_EQ(atomic_temporary_path(target).filename(), "config.tmp-" + std::to_string(::getpid()));
  EXPECT_EQ(atomic_temporary_path(home.root() / "plain").filename(), "plain.tmp-" + std::to_string(::getpid()));

  // A bare relative name has an empty parent path, so it is refused before anything is created.
  auto no_parent = write_file_atomic("relative-name", "x", false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "file has no parent directory");
}

TEST(WriteFileAtomic, OwnerOnlyNeverWritesThroughAStaleName) {
  AccountHome home;
  const auto target = home.root() / "data" / "credentials.json";
  const auto temporary = atomic_temporary_path(target);
  std::filesystem::create_directories(target.parent_path());

  // A leftover temporary file readable by everyone.
  AccountHome::write_file(temporary, "stale");
  ::chmod(temporary.c_str(), 0644);
  // Rename keeps the mode of the temporary file, so 0600 on the target shows that the 0644
  // leftover was not reused.
  ASSERT_TRUE(write_file_atomic(target, "secret-1", true));
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(AccountHome::read_file(target), "secret-1");

  // A planted symlink of the temporary name: its target stays untouched.
  const auto victim = home.root() / "victim";
  AccountHome::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, temporary);
  // Had the open followed the link, victim would now hold secret-2.
  ASSERT_TRUE(write_file_atomic(target, "secret-2", true));
  EXPECT_EQ(AccountHome::read_file(victim), "keep");
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(AccountHome::read_file(target), "secret-2");
  // Renaming the link itself would have left a symlink at the target.
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

}  // namespace write_file_atomic_test
}  // namespace tavrel::cli
