/*
 * Exercises the profile operations on a real config.toml at the path AccountHome supplies, with a
 * fake in place of the OS credential store. A typical test opens a store, changes it, and opens a
 * second one to see what reached the disk rather than what is held in memory. Where the layout
 * matters, or where a file must stay untouched, the text itself is compared. The last test forks a
 * child whose writes are cut short, to show that a failed save leaves the old config whole.
 */
#include "cli/config_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "cli/credential_store.h"
#include "cli/platform_settings.h"
#include "cli/testing/account_home.h"
#include "cli/testing/fake_secret_backend.h"
#include "cli/write_file_atomic.h"

namespace tavrel::cli {
namespace config_store_test {

using testing::AccountHome;
using testing::FakeSecretStore;

// The test framework builds a new fixture for every test, so neither the home nor the fake secrets
// carry over from one to the next.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStore open() {
    auto store = open_config_store();
    EXPECT_TRUE(store) << store.error().display();
    // A newly opened store points at the process's own credential slot. It is redirected before
    // any operation runs, and since the pointer leads into the fixture, the store must not be used
    // after the fixture is gone.
    store->secret_store = &secrets_.slot;
    return std::move(*store);
  }
  static Identity ada() { return Identity{"u1", "ada@example", "Ada", "Lovelace", "org1", "Engines"}; }

  AccountHome home_;
  FakeSecretStore secrets_;
};

TEST_F(ConfigStoreTest, FirstLoginCreatesTheFileAndTheDefault) {
  ConfigStore store = open();
  EXPECT_FALSE(std::filesystem::exists(home_.config_file()));
  const ResolvedProfile none = resolve_profile(store, std::nullopt);
  // Nothing is stored yet, but the name still falls back to "default" and counts as the default.
  EXPECT_EQ(none, (ResolvedProfile{"default", std::nullopt, std::nullopt, true}));

  auto login = resolve_login(store, std::string("work"), std::string("platform.example.com/"));
  ASSERT_TRUE(login) << login.error().display();
  // The scheme was added and the trailing slash dropped.
  EXPECT_EQ(login->platform_url, "https://platform.example.com");
  EXPECT_FALSE(login->is_default);
  auto recorded = record_login(store, *login, ada(), Credentials{"at", "rt"});
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_FALSE(*recorded);  // the OS store took the tokens
  // Comparing the whole text pins the key order and the blank lines. `registry_host` was never
  // set, so its key does not appear.
  EXPECT_EQ(AccountHome::read_file(home_.config_file()),
            "default_profile = \"work\"\n"
            "\n"
            "[profiles.work]\n"
            "platform_url = \"https://platform.example.com\"\n"
            "\n"
            "[profiles.work.identity]\n"
            "user_id = \"u1\"\n"
            "email = \"ada@example\"\n"
            "first_name = \"Ada\"\n"
            "last_name = \"Lovelace\"\n"
            "organization_id = \"org1\"\n"
            "organization_name = \"Engines\"\n");

  // A second login into another profile keeps the default; an empty identity
  // still writes all six keys.
  auto other = resolve_login(store, std::string("b"), std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->platform_url, std::string(kHostedPlatformUrl));
  ASSERT_TRUE(record_login(store, *other, Identity{}, Credentials{"a2", "r2"}));
  ConfigStore reopened = open();
  // The first login made "work" the default, and the later login into "b" must not take that over.
  EXPECT_EQ(reopened.config.default_profile, "work");
  // An identity of six empty strings has to come back as present, not as an absent identity.
  EXPECT_EQ(reopened.config.profiles.at("b").identity, Identity{});
  EXPECT_EQ(reopened.config, store.config);
  EXPECT_TRUE(resolve_profile(reopened, std::nullopt).is_default);
  EXPECT_EQ(resolve_profile(reopened, std::nullopt).identity, ada());
}

TEST_F(ConfigStoreTest, ReadingNormalisesWithoutRewriting) {
  // One file gathers the awkward input: unknown keys, an identity with a single key, platforms
  // without a scheme or with extra slashes, a quoted name with dots and blanks, and an empty name.
  const std::string text =
      "default_profile = \"a\"\n"
      "unknown_top = 1\n"
      "[profiles.a]\n"
      "platform_url = \"platform.example.com//\"\n"
      "registry_host = \"r.example\"\n"
      "extra = [1, 2]\n"
      "[profiles.a.identity]\n"
      "user_id = \"u\"\n"
      "[profiles.local]\n"
      "platform_url = \"localhost:8080\"\n"
      "[profiles.\"has dots.and blanks\"]\n"
      "platform_url = \"https://x.example\"\n"
      "[profiles.\"\"]\n"
      "platform_url = \"https://empty.example\"\n";
  AccountHome::write_file(home_.config_file(), text);
  ConfigStore store = open();
  const ResolvedProfile a = resolve_profile(store, std::nullopt);
  EXPECT_EQ(a.platform_url, "https://platform.example.com");
  // Identity keys missing from the file are read as empty strings.
  EXPECT_EQ(a.identity, (Identity{"u", "", "", "", "", ""}));
  // A local address without a scheme gets http, whereas the public host above got https.
  EXPECT_EQ(resolve_profile(store, std::string("local")).platform_url, "http://localhost:8080");
  const ResolvedProfile empty = resolve_profile(store, std::string(""));
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.platform_url, "https://empty.example");
  EXPECT_FALSE(empty.is_default);
  // Normalising happened only in the resolved copies; the file keeps its original bytes.
  EXPECT_EQ(AccountHome::read_file(home_.config_file()), text);

  // --platform replaces the stored platform and keeps the registry host.
  auto login = resolve_login(store, std::nullopt, std::string("http://127.0.0.1:9"));
  ASSERT_TRUE(login);
  // Passing no identity clears the stored one, as the reopened config shows below.
  ASSERT_TRUE(record_login(store, *login, std::nullopt, Credentials{"a", "r"}));
  ConfigStore reopened = open();
  EXPECT_EQ(reopened.config.profiles.at("a").platform_url, "http://127.0.0.1:9");
  EXPECT_EQ(reopened.config.profiles.at("a").registry_host, "r.example");
  EXPECT_FALSE(reopened.config.profiles.at("a").identity);
  EXPECT_TRUE(reopened.config.profiles.contains("has dots.and blanks"));
  EXPECT_TRUE(reopened.config.profiles.contains(""));
  const std::string saved = AccountHome::read_file(home_.config_file());
  // Saving writes only the keys the Config holds, so unknown ones disappear at the first save
  // after loading.
  EXPECT_EQ(saved.find("unknown_top"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_NE(saved.find("[profiles.\"has dots.and blanks\"]"), std::string::npos);
}

TEST_F(ConfigStoreTest, LoginNeedsAPlatform) {
  ConfigStore store = open();
  // Blanks and slashes normalise to an empty platform. Because one was given, the hosted platform
  // does not step in.
  auto blank_default = resolve_login(store, std::nullopt, std::string(" // "));
  ASSERT_FALSE(blank_default);
  EXPECT_EQ(blank_default.error().display(), "profile default has no platform; run `tavrel login`");
  auto blank_named = resolve_login(store, std::string("x"), std::string("/"));
  ASSERT_FALSE(blank_named);
  EXPECT_EQ(blank_named.error().display(),
            "profile x has no platform; run `tavrel login --profile x --platform <url>`");
  // Skips `resolve_login` to hand over a profile without a platform. The refusal comes before any
  // change, so no file exists afterwards.
  auto no_platform = record_login(store, ResolvedProfile{"x", std::nullopt, std::nullopt, false}, std::nullopt, {});
  ASSERT_FALSE(no_platform);
  EXPECT_EQ(no_platform.error().display(), "cannot record a login without a platform");
  EXPECT_FALSE(std::filesystem::exists(home_.config_file()));
}

TEST_F(ConfigStoreTest, LoginCommandHint) {
  EXPECT_EQ(login_command_hint({"default", std::nullopt, std::nullopt, true}), "tavrel login");
  EXPECT_EQ(login_command_hint({"w", std::string("https://p"), std::nullopt, false}), "tavrel login --profile w");
  // An empty platform counts as none, so the hint has to ask for one.
  EXPECT_EQ(login_command_hint({"w", std::string(""), std::nullopt, false}),
            "tavrel login --profile w --platform <url>");
}

TEST_F(ConfigStoreTest, RegistryHostsDefaultsAndRemoval) {
  ConfigStore store = open();
  for (const char* name : {"a", "b", "c"}) {
    auto login = resolve_login(store, std::string(name), std::string("https://p.example"));
    ASSERT_TRUE(login);
    ASSERT_TRUE(record_login(store, *login, std::nullopt, Credentials{"at", "rt"}));
  }
  ASSERT_TRUE(save_registry_host(store, "a", "reg.example"));
  // The same host is given to a second profile, which must take it away from "a".
  ASSERT_TRUE(save_registry_host(store, "b", "reg.example"));
  ConfigStore reopened = open();
  EXPECT_FALSE(reopened.config.profiles.at("a").registry_host);
  EXPECT_EQ(reopened.config.profiles.at("b").registry_host, "reg.example");
  EXPECT_EQ(profile_for_registry_host(reopened, "reg.example")->name, "b");
  EXPECT_FALSE(profile_for_registry_host(reopened, "REG.example"));
  EXPECT_EQ(save_registry_host(store, "zz", "h").error().display(), "no profile named zz");
  EXPECT_EQ(save_identity(store, "zz", Identity{}).error().display(), "no profile named zz");

  auto missing_default = set_default_profile(store, "x");
  ASSERT_FALSE(missing_default);
  EXPECT_EQ(missing_default.error().display(),
            "no profile named x; run `tavrel login --profile <name>` to create it");
  // "c" becomes the default here so that its removal further down has a default to clear; "a" held
  // that place as the first login.
  ASSERT_TRUE(set_default_profile(store, "c"));
  EXPECT_EQ(open().config.default_profile, "c");

  auto removed_default = remove_profile(store, "c");
  ASSERT_TRUE(removed_default);
  EXPECT_TRUE(removed_default->removed);
  EXPECT_TRUE(removed_default->default_cleared);
  // The default stays unset although "a" and "b" remain: no other profile is promoted.
  EXPECT_FALSE(open().config.default_profile);
  // The removal also reaches the credential store, not just the config.
  EXPECT_FALSE(secrets_.fake->secrets.contains("c"));

  // Only stored credentials: removed, and config.toml is not rewritten.
  secrets_.fake->secrets["ghost"] = R"({"access_token":"a","refresh_token":"r"})";
  const auto before = std::filesystem::last_write_time(home_.config_file());
  const std::string text_before = AccountHome::read_file(home_.config_file());
  // Setting the time back an hour makes any rewrite visible, even one that writes identical text
  // within the clock's resolution.
  std::filesystem::last_write_time(home_.config_file(), before - std::chrono::hours(1));
  // No config entry has this name, so `removed` can only come from the deleted credentials.
  auto ghost = remove_profile(store, "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->removed);
  EXPECT_FALSE(ghost->default_cleared);
  EXPECT_EQ(std::filesystem::last_write_time(home_.config_file()), before - std::chrono::hours(1));
  // Removing a name that is known nowhere succeeds and reports that nothing was removed.
  auto nothing = remove_profile(store, "nobody");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->removed);
  EXPECT_EQ(AccountHome::read_file(home_.config_file()), text_before);
}

TEST_F(ConfigStoreTest, ParseFailuresNameThePath) {
  struct Case {
    const char* text;
    const char* cause_prefix;
  };
  // The last row is a syntax error whose wording belongs to the TOML reader, so its prefix is
  // empty and matches any text; the position is still checked.
  const Case cases[] = {
      {"[profiles]\nx = 5\n", "invalid type: integer `5`, expected struct Profile at line 2 column"},
      {"default_profile = 3\n", "invalid type: integer `3`, expected a string at line 1 column"},
      {"[profiles.a]\nidentity = \"me\"\n", "invalid type: string \"me\", expected struct Identity at line 2 column"},
      {"[profiles.a.identity]\nemail = true\n", "invalid type: boolean `true`, expected a string at line 2 column"},
      {"profiles = [1]\n", "invalid type: sequence, expected a map at line 1 column"},
      {"default_profile = \n", ""},
  };
  for (const auto& c : cases) {
    AccountHome::write_file(home_.config_file(), c.text);
    auto store = open_config_store();
    ASSERT_FALSE(store) << c.text;
    // Fatal, because the next lines index both entries: the path on top and the cause beneath it.
    ASSERT_EQ(store.error().chain.size(), 2u);
    EXPECT_EQ(store.error().chain[0], "parsing config " + home_.config_file().string());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // starts-with test.
    EXPECT_EQ(store.error().chain[1].rfind(c.cause_prefix, 0), 0u) << store.error().chain[1];
    EXPECT_NE(store.error().chain[1].find(" at line "), std::string::npos) << store.error().chain[1];
  }
  // The byte 0xFF cannot occur in UTF-8. The load stops before the parser, hence "reading" instead
  // of "parsing" in the message.
  AccountHome::write_file(home_.config_file(), "default_profile = \"\xFF\"\n");
  auto bad_utf8 = open_config_store();
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().chain[0], "reading config " + home_.config_file().string());
}

TEST_F(ConfigStoreTest, FailedSaveKeepsTheOldFile) {
  ConfigStore store = open();
  auto login = resolve_login(store, std::string("a"), std::string("https://p.example"));
  ASSERT_TRUE(login);
  ASSERT_TRUE(record_login(store, *login, ada(), Credentials{"at", "rt"}));
  const std::string old_text = AccountHome::read_file(home_.config_file());
  // A file size limit holds for root too; the child reports by exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through `_exit` at the end of this block, so it never runs the rest of the
  // test or the fixture's destructors.
  if (child == 0) {
    // By default this signal would kill the child at the limit; ignored, it lets the write fail
    // with an ordinary error.
    std::signal(SIGXFSZ, SIG_IGN);
    // At 16 bytes the write is bound to fail, since the user id alone has 4096. Set after the
    // fork, the limit does not affect the parent.
    struct rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_identity(store, "a", Identity{std::string(4096, 'u'), "", "", "", "", ""});
    // Worked out in the child, because the name contains the process id and the parent would
    // arrive at another one.
    const auto temporary = atomic_temporary_path(home_.config_file());
    // Three entries are expected, from the config path over the temporary file down to the cause.
    // The temporary must still exist, which shows that the failure came after it was created.
    const bool ok = !saved && saved.error().chain.size() == 3 &&
                    saved.error().chain[0] == "writing config " + home_.config_file().string() &&
                    saved.error().chain[1] == "writing temporary file " + temporary.string() &&
                    std::filesystem::exists(temporary) &&
                    temporary.filename() == "config.tmp-" + std::to_string(::getpid());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status has meaning only for a child that ended normally, so a death by signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed write touched only the temporary, so the parent still finds the text from before
  // the fork.
  EXPECT_EQ(AccountHome::read_file(home_.config_file()), old_text);
}

}  // namespace config_store_test
}  // namespace tavrel::cli
