/*
 * Exercises refresh_session against a scripted token endpoint: the form sent, the error texts, the
 * identity handling and two refreshes at once. Tests usually call sign_in to set up profile "p",
 * script one or more answers, then call refresh or refresh_error and look at what was stored.
 * Stored state is the real subject, since a refresh token lost or spent twice ends the session.
 */
#include "cli/session_refresh.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "cli/account_identity.h"
#include "cli/credential_store.h"
#include "cli/write_file_atomic.h"
#include "cli/testing/account_cli_fixture.h"

namespace tavrel::cli {
namespace session_refresh_test {

using testing::ScriptedReply;

// It has neither a user nor an organisation, so on its own it gives no reason to change the
// identity.
constexpr const char* kNewPair = R"({"access_token":"at-2","refresh_token":"rt-2"})";

class RefreshTest : public testing::AccountCliTest {
 protected:
  // Profile "p" (the default unless `is_default` is false) on the fake
  // platform, signed in with at-1/rt-1 and `identity`.
  void sign_in(std::optional<Identity> identity = std::nullopt, bool is_default = true,
               Credentials tokens = {"at-1", "rt-1"}) {
    Config config;
    if (is_default) config.default_profile = "p";
    config.profiles["p"] = Profile{platform_.base_url(), std::nullopt, identity};
    write_config(config);
    store_tokens("p", tokens);
    advertise_sign_in();
  }
  // Opens the config store afresh on each call, as a new command would, so a second refresh sees
  // what was stored and not what the first one had cached. The profile is named outright, so this
  // also works when "p" is not the default.
  std::expected<AccountSession, CliError> refresh(const std::optional<std::string>& org = std::nullopt) {
    auto store = open_config_store();
    EXPECT_TRUE(store);
    store->secret_store = &secrets_.slot;
    auto client = build_http_client();
    EXPECT_TRUE(client);
    const ResolvedProfile login = resolve_profile(*store, std::string("p"));
    return run(refresh_session(*rt_, org, *client, *store, login));
  }
  // Turns success into "ok", which lets a test compare one string whatever the outcome.
  std::string refresh_error(const std::optional<std::string>& org = std::nullopt) {
    auto r = refresh(org);
    return r ? std::string("ok") : r.error().display();
  }
};

TEST_F(RefreshTest, FormKeysAndStoredPair) {
  sign_in();
  platform_.script("/token", {{200, kNewPair}});
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh("org_2"));
  const auto requests = platform_.requests_for("/token");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "client_id=cli-1&grant_type=refresh_token&refresh_token=rt-1");
  // The second refresh reads the pair the first one stored.
  EXPECT_EQ(requests[1].body, "client_id=cli-1&grant_type=refresh_token&refresh_token=rt-2&organization_id=org_2");
  // The refresh token in the body is the credential here; the old access token must not be sent
  // along.
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(stored_tokens("p"), (Credentials{"at-2", "rt-2"}));
  // The blanks around "r" must survive, because the form carries the token as stored.
  EXPECT_EQ(refresh_form("c", " r ", std::nullopt),
            (FormPairs{{"client_id", "c"}, {"grant_type", "refresh_token"}, {"refresh_token", " r "}}));
}

// Each case signs in anew and expects the old pair to be intact afterwards. Errors are compared by
// their beginning, as two of the cases end in the decoder's own text.
TEST_F(RefreshTest, Failures) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    // Decides whether the login hint has to name the profile: it does when "p" is not the default.
    bool is_default;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", {400, R"({"error":"invalid_grant","error_description":"Refresh token expired"})"}, true,
       "session refresh was rejected: invalid_grant: Refresh token expired; run `tavrel login`"},
      {"blank description", {400, R"({"error":"invalid_grant","error_description":"  "})"}, true,
       "session refresh was rejected: invalid_grant; run `tavrel login`"},
      {"other profile", {401, R"({"error":"invalid_grant"})"}, false,
       "session refresh was rejected: invalid_grant; run `tavrel login --profile p`"},
      {"html 502", {502, "<html>bad gateway</html>", "text/html"}, true,
       "session refresh returned HTTP 502 Bad Gateway with an invalid response: "},
      {"success that is no token answer", {200, "[]"}, true, "parsing session refresh response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(std::nullopt, c.is_default);
    platform_.script("/token", {c.reply});
    const std::string error = refresh_error();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(stored_tokens("p"), (Credentials{"at-1", "rt-1"}));
  }
}

// Takes away one precondition after another, from the last one checked to the first: a usable
// refresh token, stored credentials, a platform. The final expectation shows that not even the
// sign-in configuration was requested.
TEST_F(RefreshTest, RefusedBeforeAnyRequest) {
  // Spaces and a tab count as no token, even though the stored text is not empty.
  sign_in(std::nullopt, true, {"at-1", " \t "});
  EXPECT_EQ(refresh_error(), "profile p has no refresh token; run `tavrel login`");
  secrets_.fake->secrets.clear();
  EXPECT_EQ(refresh_error(), "profile p is not signed in; run `tavrel login`");
  write_config(Config{});
  EXPECT_EQ(refresh_error(), "profile p has no configured platform");
  EXPECT_TRUE(platform_.requests().empty());
}

// Three answers in a row against one stored identity: no user, the same organisation without its
// name, and another organisation. Only the last may change config.toml.
TEST_F(RefreshTest, IdentityKeptInStep) {
  const Identity stored{"u1", "ada@example.com", "Ada", "L", "org_1", "Acme"};
  const std::string user = R"(,"user":{"id":"u1","email":"ada@example.com","first_name":"Ada","last_name":"L"})";

  // No user in the answer: the stored identity, and config.toml untouched.
  sign_in(stored);
  // The modification time stands in for "not written": a save that put the same content back would
  // still be expected to move it.
  const auto before = std::filesystem::last_write_time(home_.config_file());
  platform_.script("/token", {{200, kNewPair}});
  auto r = refresh();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identity, stored);
  EXPECT_EQ(std::filesystem::last_write_time(home_.config_file()), before);

  // The same organisation keeps its name: equal, nothing written.
  platform_.script("/token", {{200, R"({"access_token":"a","refresh_token":"r","organization_id":"org_1")" + user + "}"}});
  r = refresh();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identity, stored);
  EXPECT_EQ(std::filesystem::last_write_time(home_.config_file()), before);

  // Another organisation has no name yet and is saved.
  platform_.script("/token", {{200, R"({"access_token":"a","refresh_token":"r","organization_id":"org_2")" + user + "}"}});
  // The name "Acme" belongs to org_1 and must not be carried over to org_2, so the expected
  // identity has an empty one.
  r = refresh("org_2");
  ASSERT_TRUE(r);
  const Identity moved{"u1", "ada@example.com", "Ada", "L", "org_2", ""};
  EXPECT_EQ(r->identity, moved);
  EXPECT_EQ(load_config()->profiles.at("p").identity, moved);
}

// The profile starts without an identity and the answer brings one, so a save is attempted and can
// be made to fail.
TEST_F(RefreshTest, AFailingIdentitySaveKeepsTheNewTokens) {
  sign_in();
  platform_.script("/token", {{200, R"({"access_token":"a","refresh_token":"r","organization_id":"o","user":{"id":"u"}})"}});
  // A directory where config.toml's temporary sibling goes: the save fails,
  // whoever runs the test.
  std::filesystem::create_directories(atomic_temporary_path(home_.config_file()));
  const std::string error = refresh_error();
  EXPECT_TRUE(error.starts_with("writing config ")) << error;
  // The pair from the answer is stored although the call failed; rt-1 would be of no use with a
  // provider that rotates tokens.
  EXPECT_EQ(stored_tokens("p"), (Credentials{"a", "r"}));
}

// Two threads refresh the same profile. Without the lock both could read rt-1, and the provider
// scripted below would refuse the second one.
TEST_F(RefreshTest, ConcurrentRefreshesSpendEachRefreshTokenOnce) {
  sign_in();
  // A provider that rotates refresh tokens and refuses a reused one.
  std::mutex mutex;
  int issued = 0;
  std::set<std::string> spent;
  platform_.answer("/token", [&](const testing::RecordedRequest& r) -> ScriptedReply {
    std::lock_guard lock(mutex);
    const auto at = r.body.find("refresh_token=");
    // 14 is the length of "refresh_token=". The grant type also contains "refresh_token", but an
    // ampersand follows it there, so the search finds the real field. That field comes last
    // because no organisation is asked for, so the rest of the body is the token.
    const std::string token = r.body.substr(at + 14);
    // insert reports false for a token seen before, which is how a reuse turns into invalid_grant.
    if (!token.starts_with("rt-") || !spent.insert(token).second) return {400, R"({"error":"invalid_grant"})"};
    ++issued;
    // The first exchange gives at-2/rt-2 and the second at-3/rt-3, so the number in the final pair
    // tells how many took place.
    return {200, R"({"access_token":"at-)" + std::to_string(issued + 1) + R"(","refresh_token":"rt-)" +
                     std::to_string(issued + 1) + R"("})"};
  });
  // Both refreshes of one process share the in-memory OS store, which is
  // not built for threads; the credentials file is.
  secrets_.fake->fail_open = true;
  std::filesystem::create_directories(home_.credentials_file().parent_path());
  testing::AccountHome::write_file(home_.credentials_file(),
                          R"({"p":{"access_token":"at-1","refresh_token":"rt-1"}})");
  secrets_.fake->secrets.clear();
  std::string a, b;
  // Each call opens the lock file for itself. As flock belongs to the open file, the two threads
  // exclude each other just as two processes would.
  std::thread first([&] { a = refresh_error(); });
  std::thread second([&] { b = refresh_error(); });
  first.join();
  second.join();
  EXPECT_EQ(a, "ok");
  EXPECT_EQ(b, "ok");
  auto store = open_config_store();
  ASSERT_TRUE(store);
  store->secret_store = &secrets_.slot;
  // Reaching at-3/rt-3 needs both exchanges in turn, the second one spending the rt-2 that the
  // first had stored.
  EXPECT_EQ(load_credentials(*store, "p").value(), (Credentials{"at-3", "rt-3"}));
}

}  // namespace session_refresh_test
}  // namespace tavrel::cli
