/*
 * Runs `registry login` against a scripted platform and checks what it leaves behind: the output,
 * Docker's config.json, the profiles and the request sent. The fixture prepares a signed-in
 * profile and points DOCKER_CONFIG and PATH into its own home directory, so each test just scripts
 * the registry answer and calls the command.
 */
#include "cli/registry_login.h"

#include <gtest/gtest.h>

#include "cli/testing/account_cli_fixture.h"

namespace tavrel::cli {
namespace registry_login_test {

class RegistryLoginTest : public testing::AccountCliTest {
 protected:
  RegistryLoginTest() {
    Config config;
    config.default_profile = "p";
    config.profiles["p"] = Profile{platform_.base_url(), std::nullopt, Identity{"u1", "", "", "", "org_1", "Acme"}};
    // Profile q already holds the host that p is about to receive, which lets a test see the host
    // move from one profile to the other.
    config.profiles["q"] = Profile{"https://q.example", "registry-one:5000", std::nullopt};
    write_config(config);
    store_tokens("p", {"at-1", "rt-1"});
    advertise_sign_in();
    // The answer differs from the stored at-1/rt-1 pair, so a later request bearing at-2 proves
    // that the refresh came first.
    platform_.script("/token", {{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"}});
    env_.set("DOCKER_CONFIG", docker_dir().string());
    // PATH names this one directory, so the helper is found only when a test puts it there.
    env_.set("PATH", (home_.root() / "bin").string());
  }
  std::filesystem::path docker_dir() const { return home_.root() / "docker"; }
  // Both arguments are pasted into the JSON as they are: `namespaces` must itself be a JSON array,
  // and `host` must need no escaping.
  void registry_answers(const std::string& host, const std::string& namespaces) {
    platform_.script("/v1/registry/info", {{200, R"({"host":")" + host + R"(","namespaces":)" + namespaces + "}"}});
  }
};

TEST_F(RegistryLoginTest, RegistersTheNormalisedHost) {
  // Upper-case letters, a scheme and a path are all there for the normalisation to remove, while
  // the port has to survive.
  registry_answers("HTTPS://Registry-One:5000/x", R"(["acme","acme-ci"])");
  auto o = call({"registry", "login"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string config_json = (docker_dir() / "config.json").string();
  EXPECT_EQ(o.out, "Container registry\n"
                   "  Profile       p\n"
                   "  Platform      " + platform_.base_url() + "\n"
                   "\n"
                   "◌ Refreshing session…\n"
                   "◌ Looking up registry…\n"
                   "✓ Docker will authenticate to registry-one:5000 with the tavrel credential helper\n"
                   "  Registered in " + config_json + "\n"
                   "  Warning: docker-credential-tavrel is not on PATH; docker cannot invoke it. Install it "
                   "alongside the tavrel binary.\n"
                   "\n"
                   "Push targets\n"
                   "  • registry-one:5000/acme\n"
                   "  • registry-one:5000/acme-ci\n");
  // One flush for each of the two progress lines; the summary adds none.
  EXPECT_EQ(out_.flushes, 2);
  EXPECT_EQ(testing::AccountHome::read_file(config_json),
            "{\n  \"credHelpers\": {\n    \"registry-one:5000\": \"tavrel\"\n  }\n}\n");
  auto config = load_config();
  EXPECT_EQ(config->profiles.at("p").registry_host, "registry-one:5000");
  EXPECT_EQ(config->profiles.at("q").registry_host, std::nullopt);  // the host moved
  EXPECT_EQ(platform_.requests_for("/v1/registry/info")[0].header("Authorization"), "Bearer at-2");
}

TEST_F(RegistryLoginTest, NoWarningWithTheHelperAndNoBlockWithoutTargets) {
  testing::AccountHome::write_file(home_.root() / "bin" / "docker-credential-tavrel", "#!/bin/sh\n");
  registry_answers("reg.example", "[]");
  auto o = call({"registry", "login"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Matching the end of the output covers both claims at once, since a warning or a list of push
  // targets would come after this line.
  EXPECT_TRUE(o.out.ends_with("  Registered in " + (docker_dir() / "config.json").string() + "\n")) << o.out;
}

TEST_F(RegistryLoginTest, RefusedBeforeAnythingIsWritten) {
  for (const std::string host : {"", "https://"}) {
    registry_answers(host, R"(["acme"])");
    auto o = call({"registry", "login"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: the platform reported no registry host\n");
    EXPECT_FALSE(std::filesystem::exists(docker_dir()));
    EXPECT_EQ(load_config()->profiles.at("p").registry_host, std::nullopt);
  }
  // No profile "lab" is configured, so it resolves without a platform, and the hint has to name
  // the profile.
  auto o = call({"registry", "login", "--profile", "lab"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: profile lab has no configured platform; run `tavrel login --profile lab --platform <url>`\n");
}

}  // namespace registry_login_test
}  // namespace tavrel::cli
