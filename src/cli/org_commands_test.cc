/*
 * Runs `org list` and `org switch` as whole commands, starting from a profile p that is signed in
 * with at-1 and rt-1 and has org_1 active. The scripted refresh hands out at-2 and rt-2, so seeing
 * those in a request or in the token store shows that the refresh happened and its result was
 * used.
 */
#include "cli/org_commands.h"

#include <gtest/gtest.h>

#include "cli/testing/account_cli_fixture.h"

namespace tavrel::cli {
namespace org_commands_test {

class OrgCommandsTest : public testing::AccountCliTest {
 protected:
  OrgCommandsTest() {
    Config config;
    config.default_profile = "p";
    config.profiles["p"] = Profile{platform_.base_url(), std::nullopt, Identity{"u1", "", "", "", "org_1", "Acme"}};
    write_config(config);
    store_tokens("p", {"at-1", "rt-1"});
    advertise_sign_in();
    // Names neither a user nor an organisation, so a switch can learn the active organisation only
    // from /v1/me.
    platform_.script("/token", {{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"}});
  }
  // Sets what the next switch will be told is active. Both values go into the JSON unescaped.
  void platform_reports(const std::string& org_id, const std::string& name) {
    platform_.script("/v1/me", {{200, R"({"subject":{"id":"u1"},"organization":{"id":")" + org_id +
                                          R"(","name":")" + name + R"("}})"}});
  }
};

TEST_F(OrgCommandsTest, ListMarksTheActiveOneAfterARefresh) {
  // The third entry leaves out `registryNamespace` and must look like the second, where it is
  // empty; its name carries an ESC that has to come out as U+FFFD.
  platform_.script("/v1/me/organizations",
                   {{200, R"({"organizations":[{"name":"Acme","providerId":"org_1","registryNamespace":"acme",)"
                          R"("active":true},{"name":"Beta","providerId":"org_2","registryNamespace":"","active":false},)"
                          R"({"name":"Ga\u001bmma","providerId":"org_3","active":false}]})"}});
  auto o = call({"org", "list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Organizations\n"
                   "  ● Acme org_1  registry acme\n"
                   "    Beta org_2  not provisioned\n"
                   "    Ga\uFFFDmma org_3  not provisioned\n"
                   "\n"
                   "  Switch with tavrel org switch <org_id>.\n");
  const auto requests = platform_.requests();
  // Guards the index two from the end. Counting from the end keeps the check independent of the
  // requests made before the refresh.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 2].path, "/token");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer at-2");

  // With no organisations the heading and the hint remain, with one blank line between them.
  platform_.script("/v1/me/organizations", {{200, R"({"organizations":[]})"}});
  o = call({"org", "list"});
  EXPECT_EQ(o.out, "Organizations\n\n  Switch with tavrel org switch <org_id>.\n");
}

TEST_F(OrgCommandsTest, Switch) {
  platform_reports("org_2", "Beta");
  auto o = call({"org", "switch", "org_2", "--profile", "p"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "✓ Profile p now uses Beta (org_2)\n");
  EXPECT_EQ(load_config()->profiles.at("p").identity, (Identity{"u1", "", "", "", "org_2", "Beta"}));
  const auto token = platform_.requests_for("/token");
  // The wanted organisation travels as the last form field of the refresh request.
  EXPECT_TRUE(token.back().body.ends_with("&organization_id=org_2"));

  // An empty name leaves the id alone in the message, and without `--profile` the command falls
  // back to the default profile p.
  platform_reports("org_3", "");
  o = call({"org", "switch", "org_3"});
  EXPECT_EQ(o.out, "✓ Profile p now uses org_3\n");
}

TEST_F(OrgCommandsTest, SwitchRefusedByThePlatform) {
  // ORG_1 differs from the active org_1 in case only, and is refused just like an unknown id.
  for (const std::string requested : {"org_9", "ORG_1"}) {
    platform_reports("org_1", "Acme");
    auto o = call({"org", "switch", requested});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: the platform kept org_1 active; is " + requested + " an organization you belong to?\n");
    EXPECT_EQ(stored_tokens("p"), (Credentials{"at-2", "rt-2"}));
  }
}

}  // namespace org_commands_test
}  // namespace tavrel::cli
