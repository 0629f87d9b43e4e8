/*
 * Checks the registry host key, the rewriting of Docker's config.json and the PATH search on real
 * files. The file tests run install_cred_helper on a path under the fixture's home and compare the
 * exact text, the mode or the link afterwards. The test with the read-only folder makes its own
 * directory and forks, because it may have to give up root. The environment tests change variables
 * through ScopedEnv before each call.
 */
#include "cli/docker_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/testing/account_home.h"
#include "cli/testing/scoped_env.h"

namespace tavrel::cli {
namespace docker_config_test {

using testing::AccountHome;
using testing::ScopedEnv;

TEST(DockerConfigTest, RegistryHostKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"  HTTPS://Registry-One:5000/path?x#y ", "registry-one:5000"},
      {"hTtP://AB", "ab"},
      {"https://", ""},
      {"ftp://host", "ftp:"},
      {"Reg#frag", "reg"},
      {"http://https://x", "https:"},  // one prefix only
      {"User@Host:1?q", "user@host:1"},
      {"\u3000Ünï.example\u2003", "Ünï.example"},  // Unicode blanks trimmed, only ASCII lowered
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(normalize_registry_host(text), host) << text;
}

class DockerFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.root() / "docker" / "config.json"; }
  std::string read() const { return AccountHome::read_file(file()); }
  AccountHome home_;
};

TEST_F(DockerFileTest, NewFileAndDirectory) {
  ASSERT_TRUE(install_cred_helper(file(), "registry-one:5000"));
  // Compared byte for byte, so the two-space layout and the final newline are part of what is
  // checked.
  EXPECT_EQ(read(), "{\n  \"credHelpers\": {\n    \"registry-one:5000\": \"tavrel\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The input has zeta twice and reg already set to another helper. The later zeta and the new reg
// win, gcr.io stays, and members are sorted at each depth while the array keeps its order.
TEST_F(DockerFileTest, EverythingElseKeptAndSorted) {
  AccountHome::write_file(file(), R"({"zeta":1,"auths":{"b":{"auth":"x"},"a":{}},"credHelpers":)"
                                  R"({"gcr.io":"gcloud","reg":"other"},"alpha":[true,null,1.5],"zeta":2})");
  ::chmod(file().c_str(), 0640);
  ASSERT_TRUE(install_cred_helper(file(), "reg"));
  EXPECT_EQ(read(),
            "{\n"
            "  \"alpha\": [\n    true,\n    null,\n    1.5\n  ],\n"
            "  \"auths\": {\n    \"a\": {},\n    \"b\": {\n      \"auth\": \"x\"\n    }\n  },\n"
            "  \"credHelpers\": {\n    \"gcr.io\": \"gcloud\",\n    \"reg\": \"tavrel\"\n  },\n"
            "  \"zeta\": 2\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the user's mode stays
}

TEST_F(DockerFileTest, RefusedDocumentsStayUnchanged) {
  const std::string path = file().string();
  struct Case {
    std::string content;
    std::string error;
  };
  // An empty file is refused as unparsable, whereas a missing one counts as {}. The parsing errors
  // end in ": " here because the parser's own text follows and is not compared.
  const Case cases[] = {
      {"", "parsing docker config " + path + ": "},
      {"[1]", "docker config " + path + " is not a JSON object"},
      {R"({"credHelpers":"x"})", "credHelpers in docker config " + path + " is not a JSON object"},
      {R"({"a":1} trailing)", "parsing docker config " + path + ": "},
  };
  for (const Case& c : cases) {
    AccountHome::write_file(file(), c.content);
    auto r = install_cred_helper(file(), "reg");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    // The same bytes as before show that the refusal came ahead of any write.
    EXPECT_EQ(read(), c.content);
  }
}

TEST_F(DockerFileTest, ALinkedFileIsReplacedAtItsTarget) {
  const auto real = home_.root() / "dotfiles" / "docker.json";
  AccountHome::write_file(real, R"({"auths":{}})");
  std::filesystem::create_directories(file().parent_path());
  std::filesystem::create_symlink(real, file());
  ASSERT_TRUE(install_cred_helper(file(), "reg"));
  // Renaming onto the link's own path would have put a regular file in its place and left the real
  // one unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(AccountHome::read_file(real), "{\n  \"auths\": {},\n  \"credHelpers\": {\n    \"reg\": \"tavrel\"\n  }\n}\n");
}

TEST(DockerFolderTest, AFolderThatIsNotWritableStillRegistersInTheFile) {
  // A folder of mode 0555 holding a config.json the user may write. Root
  // writes anywhere, so under root the registration runs in a child that
  // has become nobody, the file handed to nobody.
  char pattern[] = "/tmp/tavrel-docker-ro-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // mkdtemp creates the directory with mode 0700. It is opened to 0755 below, or the child running
  // as nobody could not reach the config inside.
  const std::filesystem::path root(pattern);
  const auto folder = root / "docker";
  const auto config = folder / "config.json";
  std::filesystem::create_directories(folder);
  AccountHome::write_file(config, R"({"auths":{}})");
  ::chmod(root.c_str(), 0755);
  ::chmod(config.c_str(), 0600);
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  if (as_root) ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  ::chmod(folder.c_str(), 0555);
  // Only the child gives up root, so the parent keeps the rights it needs for cleaning up.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process may no longer change it.
    // Exit code 3 marks a failed switch, 1 a failed registration and 0 success. The child leaves
    // through _exit so that it does not run the parent's exit handlers.
    if (as_root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    auto r = install_cred_helper(config, "reg");
    if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(AccountHome::read_file(config),
            "{\n  \"auths\": {},\n  \"credHelpers\": {\n    \"reg\": \"tavrel\"\n  }\n}\n");
  // Deleting an entry needs write permission on its directory, which is why the folder went back
  // to 0755 above.
  std::filesystem::remove_all(root);
}

TEST_F(DockerFileTest, ConfigPathFromTheEnvironment) {
  ScopedEnv env;
  env.set("DOCKER_CONFIG", "/somewhere/docker");
  EXPECT_EQ(docker_config_path().value(), std::filesystem::path("/somewhere/docker/config.json"));
  // Set but empty still counts as set, so the result is relative and the home directory is not
  // consulted.
  env.set("DOCKER_CONFIG", "");
  EXPECT_EQ(docker_config_path().value(), std::filesystem::path("config.json"));
  env.set("DOCKER_CONFIG", std::nullopt);
  EXPECT_EQ(docker_config_path().value(), home_.root() / "home" / ".docker" / "config.json");
}

TEST_F(DockerFileTest, HelperOnPath) {
  const auto a = home_.root() / "a";
  const auto b = home_.root() / "b";
  std::filesystem::create_directories(a / "docker-credential-tavrel");  // a directory does not count
  std::filesystem::create_directories(b);
  ScopedEnv env;
  // At this point a holds only a directory with the helper's name and b is empty, so neither
  // matches.
  env.set("PATH", a.string() + ":" + b.string());
  EXPECT_FALSE(helper_on_path());
  // The .exe name is enough by itself; the plain name is then tried alone after this file is
  // removed.
  AccountHome::write_file(b / "docker-credential-tavrel.exe", "");
  EXPECT_TRUE(helper_on_path());
  std::filesystem::remove(b / "docker-credential-tavrel.exe");
  AccountHome::write_file(b / "docker-credential-tavrel", "");
  EXPECT_TRUE(helper_on_path());

  // An empty element is the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(b);
  // Splits into a, an empty element and /nonexistent. The helper lies in b, so it can be found
  // only if the empty element stands for the working directory.
  env.set("PATH", a.string() + "::/nonexistent");
  EXPECT_TRUE(helper_on_path());
  std::filesystem::current_path(cwd);
  env.set("PATH", std::nullopt);
  EXPECT_FALSE(helper_on_path());
}

}  // namespace docker_config_test
}  // namespace tavrel::cli
