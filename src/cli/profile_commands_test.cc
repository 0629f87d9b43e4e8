/*
 * Runs the account commands through the fixture's call() and checks exit status, standard output
 * and standard error, mostly as exact text. Each test first writes a config, then stores tokens
 * and scripts platform replies where needed, and only then runs a command. Afterwards it reads
 * back the config, the tokens or the recorded requests, so side effects are checked as well as
 * messages. Exact spacing in the expected strings is part of what is tested.
 */
#include "cli/profile_commands.h"

#include <gtest/gtest.h>

#include "cli/testing/account_cli_fixture.h"

namespace tavrel::cli {
namespace profile_commands_test {

// The subject and organization ids match those in kMe, so a confirmed sign-in shows the same
// values before and after the check.
const Identity kAda{"u1", "ada@example.com", "Ada", "Lovelace", "org_1", "Acme"};
// Carries no e-mail, so the Account row expected in WhoamiVerified has to come from the stored
// identity.
constexpr const char* kMe = R"({"subject":{"id":"u1"},"organization":{"id":"org_1","name":"Acme"}})";

class ProfileCommandsTest : public testing::AccountCliTest {
 protected:
  // Profile "p", the default, on the fake platform (or `platform`).
  void profile_p(std::optional<Identity> identity, std::optional<std::string> platform) {
    Config config;
    config.default_profile = "p";
    config.profiles["p"] = Profile{std::move(platform), std::nullopt, std::move(identity)};
    write_config(config);
  }
  std::string base() const { return platform_.base_url(); }
};

// Without complete tokens whoami still prints its report and exits with 1, leaving standard error
// empty. The suggested login command changes with the case: it names the profile when one was
// selected with --profile, and adds --platform when that profile has no address.
TEST_F(ProfileCommandsTest, WhoamiWithoutASignIn) {
  struct Case {
    std::string name;
    Config config;
    std::optional<Credentials> tokens;
    std::vector<std::string> args;
    std::string out;
  };
  Config work;
  work.profiles["work"] = Profile{"https://work.example", std::nullopt, std::nullopt};
  work.profiles["lab"] = Profile{};
  // The second case stores a refresh token made of a single space, which must count as missing:
  // the state is incomplete, not signed in.
  const std::vector<Case> cases = {
      {"never signed in", Config{}, std::nullopt, {"whoami"},
       "Authentication\n  Profile       default (default)\n  Platform      not configured\n"
       "  Status        ○ signed out\n\n  Run tavrel login to sign in.\n"},
      {"incomplete, another profile", work, Credentials{"a", " "}, {"whoami", "--profile", "work"},
       "Authentication\n  Profile       work\n  Platform      https://work.example\n"
       "  Status        ◐ incomplete\n\n  Run tavrel login --profile work to sign in.\n"},
      {"no platform", work, std::nullopt, {"whoami", "--profile", "lab"},
       "Authentication\n  Profile       lab\n  Platform      not configured\n"
       "  Status        ○ signed out\n\n  Run tavrel login --profile lab --platform <url> to sign in.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    // The cases share one fake secret store, so tokens left by an earlier case would change the
    // state of a later one.
    secrets_.fake->secrets.clear();
    // With --profile the name is the third argument; otherwise the tokens would go to "default".
    if (c.tokens) store_tokens(c.args.size() > 1 ? c.args[2] : "default", *c.tokens);
    auto o = call(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  // Checked once after the loop: none of the cases may have contacted the platform.
  EXPECT_TRUE(platform_.requests().empty());
}

// A TOML escape in a hand-edited file can hold any control character; the
// names it gives are shown as every other outside text is.
TEST_F(ProfileCommandsTest, ControlCharactersOfTheConfigAreNeverPrintedRaw) {
  // A raw string, so the backslashes reach the file and the TOML parser turns them into NUL, ESC,
  // carriage return and U+009B.
  const std::string escaped = R"(a\u0000\u001b[2Jb\r\u009bc)";
  // Each control character becomes one U+FFFD. The "[2J" after ESC is ordinary text and stays,
  // harmless without its introducer.
  const std::string shown = "a\uFFFD\uFFFD[2Jb\uFFFD\uFFFDc";
  testing::AccountHome::write_file(home_.config_file(), "default_profile = \"" + escaped + "\"\n\n[profiles.\"" +
                                                            escaped + "\"]\nplatform_url = \"https://p.example\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An empty expected output marks the table case, where only the presence of the cleaned name is
  // checked.
  const Case cases[] = {
      {{"whoami"}, "Authentication\n  Profile       " + shown + " (default)\n  Platform      https://p.example\n"
                   "  Status        ○ signed out\n\n  Run tavrel login to sign in.\n"},
      {{"logout"}, "Profile " + shown + " is already signed out.\n"},
      {{"profile", "list"}, ""},
  };
  for (const Case& c : cases) {
    auto o = call(c.args);
    SCOPED_TRACE(c.args.front());
    for (const char raw : {'\0', '\x1b', '\r'}) EXPECT_EQ(o.out.find(raw), std::string::npos);
    // U+009B is encoded as C2 9B. Both bytes are searched for together, since 9B alone can be part
    // of another character.
    EXPECT_EQ(o.out.find("\xc2\x9b"), std::string::npos);
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    } else {
      EXPECT_NE(o.out.find(shown), std::string::npos) << o.out;
    }
  }
}

// The stored access token is accepted at the first try, so the token endpoint must see no request.
TEST_F(ProfileCommandsTest, WhoamiVerified) {
  profile_p(kAda, base());
  store_tokens("p", {"at-1", "rt-1"});
  platform_.script("/v1/me", {{200, kMe}});
  auto o = call({"whoami"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Authentication\n  Profile       p (default)\n  Platform      " + base() +
                       "\n  Status        ● signed in\n  Account       ada@example.com\n  User          u1\n"
                       "  Organization  org_1\n  Session       ✓ verified\n");
  EXPECT_EQ(platform_.requests_for("/v1/me")[0].header("Authorization"), "Bearer at-1");
  EXPECT_TRUE(platform_.requests_for("/token").empty());
}

// Follows the whole refresh path: the first /v1/me call gets a 401, the refresh token is
// exchanged, and the second call succeeds with the new access token. The new tokens and the new
// identity must both be saved.
TEST_F(ProfileCommandsTest, WhoamiRefreshesOnceWhenTheTokenIsRefused) {
  profile_p(kAda, base());
  store_tokens("p", {"at-1", "rt-1"});
  advertise_sign_in();
  // The replies are used in order. The second names another organization, so the output shows
  // whether the fresh answer or the stored identity was printed.
  platform_.script("/v1/me", {{401, R"({"error":{"message":"expired"}})"},
                              {200, R"({"subject":{"id":"u1"},"organization":{"id":"org_2","name":"Beta"}})"}});
  platform_.script("/token", {{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"}});
  auto o = call({"whoami"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  Organization  org_2\n  Session       ✓ verified\n"), std::string::npos) << o.out;
  // An assertion that stops the test, as one refresh is the limit and the lines below rely on the
  // retry having happened.
  ASSERT_EQ(platform_.requests_for("/token").size(), 1u);
  EXPECT_EQ(platform_.requests_for("/v1/me")[1].header("Authorization"), "Bearer at-2");
  // Both tokens are replaced; keeping rt-1 would leave a refresh token that the reply has
  // superseded.
  EXPECT_EQ(stored_tokens("p"), (Credentials{"at-2", "rt-2"}));
  EXPECT_EQ(load_config()->profiles.at("p").identity->organization_name, "Beta");
}

// Tokens exist but cannot be confirmed. The status row still says signed in, the reason goes in
// the Session row, and the exit status is 1 with nothing on standard error.
TEST_F(ProfileCommandsTest, WhoamiNotVerified) {
  struct Case {
    std::string name;
    std::optional<std::string> platform;
    std::string session;
  };
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // The first expected text stops after "/v1/info: " because the rest is a connection error whose
  // wording is not pinned. For the same reason the check below searches for a substring.
  const std::vector<Case> cases = {
      {"unreachable", unreachable,
       "  Session       not verified — fetching sign-in configuration: could not reach " + unreachable + "/v1/info: "},
      {"no platform", std::nullopt, "  Session       not verified — profile p has no configured platform\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_p(Identity{"u1", "", "", "", "", ""}, c.platform);
    store_tokens("p", {"at-1", "rt-1"});
    auto o = call({"whoami"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    // No e-mail: no Account row; the Organization row stays, empty.
    EXPECT_NE(o.out.find("  Status        ● signed in\n  User          u1\n  Organization  \n" + c.session),
              std::string::npos)
        << o.out;
  }
}

// The second logout finds no tokens and still exits with 0. The profile entry must outlive both
// calls.
TEST_F(ProfileCommandsTest, LogoutTwice) {
  profile_p(kAda, base());
  store_tokens("p", {"at-1", "rt-1"});
  auto o = call({"logout"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "✓ Signed out of profile p\n");
  o = call({"logout"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Profile p is already signed out.\n");
  EXPECT_TRUE(load_config()->profiles.contains("p"));
}

// A locked store must produce an error and no success text, with nothing lost.
TEST_F(ProfileCommandsTest, LogoutWithTheKeychainLockedFailsAndKeepsTheTokens) {
  profile_p(kAda, base());
  store_tokens("p", {"at-1", "rt-1"});
  secrets_.fake->locked = true;
  auto o = call({"logout"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("the credential store could not be reached: the keychain is locked"), std::string::npos)
      << o.err;
  // Unlocked again so that the tokens can be read back for the comparison.
  secrets_.fake->locked = false;
  EXPECT_EQ(stored_tokens("p"), (Credentials{"at-1", "rt-1"}));
  EXPECT_TRUE(load_config()->profiles.contains("p"));
}

// Covers three tables: no profiles at all, minimum column widths, and columns widened by their
// contents.
TEST_F(ProfileCommandsTest, ProfileTable) {
  auto o = call({"profile", "list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "No profiles configured.\n\n  Run tavrel login to create one.\n");

  // No default_profile is set, yet the row named "default" carries the marker. The columns stay at
  // heading width, which gives a rule of 34 characters.
  Config only_default;
  only_default.profiles["default"] = Profile{};
  write_config(only_default);
  o = call({"profile", "list"});
  EXPECT_EQ(o.out, "Profiles\n"
                   "   PROFILE  PLATFORM  STATUS      \n" +
                       std::string("──────────────────────────────────\n") +
                       "◆  default  —         ○ signed out\n"
                       "\n◆ default profile\n");

  Config wide;
  wide.default_profile = "b";
  // The name is 20 characters and the address 17, so these set the widths for both rows and for
  // the headings.
  wide.profiles["a-twenty-characters!"] = Profile{"https://p.example", std::nullopt, std::nullopt};
  wide.profiles["b"] = Profile{"x", std::nullopt, std::nullopt};
  write_config(wide);
  // Only "b" is signed in. Its label is 11 characters long, so the expected row ends in one
  // padding space.
  store_tokens("b", {"at", "rt"});
  o = call({"profile", "list"});
  std::string rule;
  // Name, platform and status widths plus 7 for the gutter and gaps: 56 characters.
  for (int i = 0; i < 20 + 17 + 12 + 7; ++i) rule += "─";
  EXPECT_EQ(o.out, "Profiles\n"
                   "   PROFILE               PLATFORM           STATUS      \n" +
                       rule + "\n" +
                       "   a-twenty-characters!  https://p.example  ○ signed out\n"
                       "◆  b                     x                  ● signed in \n"
                       "\n◆ default profile\n");
}

// Steps build on one another: each command works on the config left by the one before, so their
// order matters.
TEST_F(ProfileCommandsTest, ProfileUseAndRemove) {
  Config config;
  config.default_profile = "a";
  config.profiles["a"] = Profile{"https://a", std::nullopt, std::nullopt};
  config.profiles["b"] = Profile{"https://b", std::nullopt, std::nullopt};
  write_config(config);

  auto o = call({"profile", "use", "x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no profile named x; run `tavrel login --profile <name>` to create it\n");
  // A refused name must leave the earlier default in place.
  EXPECT_EQ(load_config()->default_profile, "a");

  o = call({"profile", "use", "b"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "✓ Using profile b by default\n");
  // Makes "a" the default again, so that removing it below clears the default and triggers the
  // hint.
  ASSERT_EQ(call({"profile", "use", "a"}).status, 0);

  store_tokens("a", {"at", "rt"});
  o = call({"profile", "remove", "a"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "✓ Removed profile a\n  Choose a new default with `tavrel profile use <name>`.\n");
  // Removing the profile deletes its tokens too, and the default is cleared, not moved to "b".
  EXPECT_EQ(stored_tokens("a"), std::nullopt);
  EXPECT_EQ(load_config()->default_profile, std::nullopt);

  // No hint this time: the default was already cleared and no profile remains.
  o = call({"profile", "remove", "b"});
  EXPECT_EQ(o.out, "✓ Removed profile b\n");

  // Here "default" is the default only by its name, with nothing recorded in the config. Removing
  // it therefore clears no setting, and no hint follows even though "other" remains.
  Config implicit;
  implicit.profiles["default"] = Profile{};
  implicit.profiles["other"] = Profile{};
  write_config(implicit);
  o = call({"profile", "remove", "default"});
  EXPECT_EQ(o.out, "✓ Removed profile default\n");

  // A name with neither tokens nor an entry is an error, and standard output stays empty.
  o = call({"profile", "remove", "x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: no profile named x\n");
}

}  // namespace profile_commands_test
}  // namespace tavrel::cli
