/*
 * Checks sign-in configuration, identity lookup and stored-identity syncing against a scripted
 * platform and a config file from the fixture. The network tests set a reply with
 * platform_.reply_with, run the coroutine to its end through run, then compare the result and
 * inspect the requests the platform recorded. The sync test works on the real file instead: it
 * writes a config, opens a store on it, and follows one slot through an unchanged, a failed and a
 * successful save, so its steps depend on their order.
 */
#include "cli/account_identity.h"

#include <gtest/gtest.h>

#include "cli/testing/account_cli_fixture.h"
#include "cli/write_file_atomic.h"

namespace tavrel::cli {
namespace account_identity_test {

class AccountIdentityTest : public testing::AccountCliTest {
 protected:
  // Folds both outcomes into one string, the error's display text or the three fields joined by
  // spaces, so a table row can expect either with a single comparison.
  std::string sign_in_config_outcome(const std::string& base_url) {
    auto client = build_http_client();
    EXPECT_TRUE(client);
    auto r = run(fetch_sign_in_config(*rt_, *client, base_url));
    if (!r) return r.error().display();
    return r->client_id + " " + r->device_authorization_endpoint + " " + r->token_endpoint;
  }
  // Hands back the raw result, since callers check success and the fields separately. Both
  // coroutines get a new client for each call.
  std::expected<Identity, CliError> identity(const std::optional<std::string>& token,
                                             const std::optional<Identity>& previous) {
    auto client = build_http_client();
    EXPECT_TRUE(client);
    return run(fetch_identity(*rt_, *client, platform_.base_url(), token, previous));
  }
};

TEST_F(AccountIdentityTest, SignInConfigurationAndItsEndpoints) {
  // The endpoints are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  auto info = [](const std::string& device, const std::string& token) {
    return R"({"auth":{"cli":{"clientId":"c1"},"deviceAuthorizationEndpoint":")" + device + R"(","tokenEndpoint":")" +
           token + R"("}})";
  };
  struct Case {
    std::string device;
    std::string token;
    std::string outcome;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/d", "http://localhost/t", "c1 http://127.0.0.1:9/d http://localhost/t"},
      {"https://idp.example/d", "https://idp.example/t", "c1 https://idp.example/d https://idp.example/t"},
      {"http://idp.example/d", "http://idp.example/t",
       "the platform advertised a non-https device authorization endpoint (http://idp.example/d); refusing to send "
       "credentials to it"},
      {"https://idp.example/d", "http://idp.example/t",
       "the platform advertised a non-https token endpoint (http://idp.example/t); refusing to send credentials to "
       "it"},
  };
  for (const Case& c : cases) {
    platform_.reply_with({200, info(c.device, c.token)});
    EXPECT_EQ(sign_in_config_outcome(platform_.base_url() + "/tenant"), c.outcome);
  }
  // This must run before the 503 request below, which goes out without the /tenant prefix and
  // would fail the path check. The prefix shows that a path in the platform URL is kept in front
  // of /v1/info.
  for (const auto& r : platform_.requests()) {
    EXPECT_EQ(r.path, "/tenant/v1/info");
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  platform_.reply_with({503, R"({"error":{"message":"down"}})"});
  EXPECT_EQ(sign_in_config_outcome(platform_.base_url()),
            "fetching sign-in configuration failed with HTTP 503 Service Unavailable: down");
}

TEST_F(AccountIdentityTest, IdentityFromTheMeAnswer) {
  const Identity previous{"old", "ada@example.com", "Ada", "Lovelace", "org_old", "Old"};
  struct Case {
    std::string body;
    std::optional<Identity> previous;
    Identity expected;
  };
  // A missing organisation id falls back to providerId, but an id that is present and empty is
  // kept as empty. The e-mail and names come from the previous identity, while its old
  // organisation is dropped when the answer has none.
  const Case cases[] = {
      {R"({"subject":{"id":"u"}})", std::nullopt, {"u", "", "", "", "", ""}},
      {R"({"subject":{"id":"u"}})", previous, {"u", "ada@example.com", "Ada", "Lovelace", "", ""}},
      {R"({"subject":{"id":"u"},"organization":{"name":"Acme","providerId":"org_p"}})", std::nullopt,
       {"u", "", "", "", "org_p", "Acme"}},
      {R"({"subject":{"id":"u"},"organization":{"id":"","name":"Acme","providerId":"org_p"}})", std::nullopt,
       {"u", "", "", "", "", "Acme"}},
      {R"({"subject":{"id":"u"},"organization":{"id":"o1","name":"Acme","providerId":"org_p"}})", std::nullopt,
       {"u", "", "", "", "o1", "Acme"}},
  };
  for (const Case& c : cases) {
    platform_.reply_with({200, c.body});
    auto r = identity(std::string("tok"), c.previous);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
  EXPECT_EQ(platform_.requests().back().header("Authorization"), "Bearer tok");
  // A missing token is not an error here: the request still goes out, just without the header.
  ASSERT_TRUE(identity(std::nullopt, std::nullopt));
  EXPECT_FALSE(platform_.requests().back().has_header("Authorization"));
}

TEST_F(AccountIdentityTest, ComparingAndSyncing) {
  // An absent identity differs even from one whose texts are all empty, so a first sync is saved.
  EXPECT_TRUE(identity_ne(std::nullopt, Identity{}));
  EXPECT_FALSE(identity_ne(Identity{}, Identity{}));
  EXPECT_TRUE(identity_ne(Identity{"u", "", "", "", "o", "A"}, Identity{"u", "", "", "", "o", "a"}));

  const Identity stored{"u", "e", "f", "l", "o", "Acme"};
  Config config;
  config.profiles["p"] = Profile{"https://p.example", std::nullopt, stored};
  write_config(config);
  // The text and modification time are taken before the store opens, so the unchanged sync below
  // can be shown not to have written the file at all, not even with equal content.
  const std::string text = testing::AccountHome::read_file(home_.config_file());
  const auto mtime = std::filesystem::last_write_time(home_.config_file());
  auto store = open_config_store();
  ASSERT_TRUE(store);

  std::optional<Identity> slot = stored;
  ASSERT_TRUE(sync_identity(*store, "p", slot, stored));
  EXPECT_EQ(testing::AccountHome::read_file(home_.config_file()), text);
  EXPECT_EQ(std::filesystem::last_write_time(home_.config_file()), mtime);

  Identity renamed = stored;
  renamed.organization_name = "Acme Inc";
  // A directory standing at the temporary path keeps the atomic write from creating its file
  // there, which forces the save to fail.
  std::filesystem::create_directories(atomic_temporary_path(home_.config_file()));
  EXPECT_FALSE(sync_identity(*store, "p", slot, renamed));
  EXPECT_EQ(slot, stored);  // a failed save leaves the slot
  // The obstacle has to go before the same sync is tried again, or that save would fail too.
  std::filesystem::remove(atomic_temporary_path(home_.config_file()));
  ASSERT_TRUE(sync_identity(*store, "p", slot, renamed));
  EXPECT_EQ(slot, renamed);
  EXPECT_EQ(load_config()->profiles.at("p").identity, renamed);

  // The slot holds the renamed identity by now, so passing the stored one counts as a change and a
  // save is attempted, which is what brings out the unknown profile.
  auto missing = sync_identity(*store, "gone", slot, stored);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no profile named gone");
}

TEST_F(AccountIdentityTest, NotSignedInHints) {
  struct Case {
    ResolvedProfile profile;
    std::string error;
  };
  // The default profile's hint needs no --profile, and a profile that already has a URL is not
  // asked for --platform.
  const Case cases[] = {
      {{"default", std::nullopt, std::nullopt, true}, "profile default is not signed in; run `tavrel login`"},
      {{"work", "https://p", std::nullopt, false}, "profile work is not signed in; run `tavrel login --profile work`"},
      {{"lab", std::nullopt, std::nullopt, false},
       "profile lab is not signed in; run `tavrel login --profile lab --platform <url>`"},
  };
  for (const Case& c : cases) {
    auto r = not_signed_in_error(std::nullopt, c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(not_signed_in_error(Credentials{"a", "r"}, cases[0].profile).value(), (Credentials{"a", "r"}));
}

}  // namespace account_identity_test
}  // namespace tavrel::cli
