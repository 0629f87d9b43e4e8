/*
 * Runs the driver against a fake platform and a prepared home directory, then compares its output,
 * exit status and error text with what Docker should see. The fixture sets up the server replies,
 * the config and the credentials file, and the tests reach them through its helper method. One
 * test races two runs to check how refresh tokens are spent, and the last one also calls the small
 * formatting functions directly.
 */
#include "cli/credential_helper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "cli/config.h"
#include "cli/testing/account_home.h"
#include "cli/testing/driver_process.h"
#include "cli/testing/fake_platform.h"

namespace tavrel::cli {
namespace credential_helper_test {

using testing::AccountHome;
using testing::DriverOptions;
using testing::FakePlatform;

// The helper as Docker runs it: the driver with the operation as argument
// and the request on standard input, over a home whose tokens sit in the
// credentials file (no Secret Service in the driver's environment).
class CredentialHelperTest : public ::testing::Test {
 protected:
  // The four profiles each set up one situation. Profiles a and b share a host, but only a has
  // stored tokens, so a get that picked b could not give the expected answer. Profile c has tokens
  // and no identity, which brings out the fallback user name. Profile x has a host and no tokens,
  // the signed-out case.
  CredentialHelperTest() {
    // The sign-in endpoints point back at the fake platform, so the refresh requests land where
    // the test can count them.
    platform_.script("/v1/info", {{200, R"({"auth":{"cli":{"clientId":"c"},"deviceAuthorizationEndpoint":")" +
                                            platform_.base_url() + R"(/device","tokenEndpoint":")" +
                                            platform_.base_url() + R"(/token"}})"}});
    platform_.script("/token", {{200, R"({"access_token":"at-new","refresh_token":"rt-new"})"}});
    Config config;
    config.profiles["a"] = Profile{platform_.base_url(), "registry-one", Identity{"user-a", "", "", "", "", ""}};
    config.profiles["b"] = Profile{platform_.base_url(), "registry-one", Identity{"user-b", "", "", "", "", ""}};
    config.profiles["c"] = Profile{platform_.base_url(), "other.example", std::nullopt};
    config.profiles["x"] = Profile{platform_.base_url(), "signed-out.example", std::nullopt};
    AccountHome::write_file(home_.config_file(), render_config_toml(config));
    AccountHome::write_file(home_.credentials_file(), R"({"a":{"access_token":"at-a","refresh_token":"rt-a"},)"
                                                      R"("c":{"access_token":"at-c","refresh_token":"rt-c"}})");
  }
  testing::DriverRun helper(const std::string& operation, const std::string& input) {
    DriverOptions options;
    options.input = input;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"TAVREL_PROFILE", std::nullopt}};
    return testing::run_driver({"registry", "credential-helper", operation}, options);
  }

  AccountHome home_;
  FakePlatform platform_;
};

TEST_F(CredentialHelperTest, ProtocolTable) {
  // `out` and `err` are compared in full, final line feed included.
  struct Case {
    std::string operation;
    std::string input;
    std::string out;
    int status;
    std::string err;
  };
  // The rows run in order over one home, so a later get meets the tokens an earlier one stored.
  // Failed gets put their reason in `out` and leave `err` empty; the last two rows, an unknown
  // operation and invalid UTF-8, do the reverse.
  const Case cases[] = {
      // Two profiles share the host: get answers for the first name, list
      // names the user of the last.
      {"get", "https://Registry-One/\n",
       R"({"ServerURL":"https://Registry-One/","Username":"user-a","Secret":"at-new"})" "\n", 0, ""},
      {"get", "other.example", R"({"ServerURL":"other.example","Username":"tavrel","Secret":"at-new"})" "\n", 0, ""},
      {"get", "unknown.example\n", "credentials not found in native keychain\n", 1, ""},
      {"get", "signed-out.example", "profile x is not signed in; run `tavrel login --profile x`\n", 1, ""},
      {"list", "", R"({"other.example":"tavrel","registry-one":"user-b","signed-out.example":"tavrel"})" "\n", 0, ""},
      {"store", R"({"ServerURL":"r","Username":"u","Secret":"s"})", "", 0, ""},
      {"erase", "https://registry-one\n", "", 0, ""},
      {"GET", "registry-one", "", 1, "Error: unknown credential-helper operation GET\n"},
      {"get", "\xff\xfe", "", 1, "Error: reading credential-helper input: invalid utf-8 sequence of 1 bytes from index 0\n"},
  };
  for (const Case& c : cases) {
    auto run = helper(c.operation, c.input);
    EXPECT_EQ(run.out, c.out) << c.operation << " " << c.input;
    EXPECT_EQ(run.status, c.status) << c.operation << " " << c.input;
    EXPECT_EQ(run.err, c.err) << c.operation << " " << c.input;
  }
  // Only the two answered gets reached the identity provider.
  EXPECT_EQ(platform_.requests_for("/token").size(), 2u);
  // Catches a refresh that hands out the new access token without saving the refresh token that
  // came with it, which the table alone would not show.
  EXPECT_NE(AccountHome::read_file(home_.credentials_file()).find("rt-new"), std::string::npos);
}

// Traces one chain of tokens: whichever run comes first spends rt-a and stores rt-1, the other
// must then send rt-1 and store rt-2, and the third run sends rt-2 and receives at-3. If both
// parallel runs sent rt-a, one would be refused with invalid_grant and its status would not be 0.
TEST_F(CredentialHelperTest, ParallelGetsOfOneProfileSpendEachRefreshTokenOnce) {
  // A provider that rotates refresh tokens and refuses a reused one, as
  // Docker's parallel pulls meet it.
  std::mutex mutex;
  int issued = 0;
  std::set<std::string> spent;
  platform_.answer("/token", [&](const testing::RecordedRequest& r) -> testing::ScriptedReply {
    std::lock_guard lock(mutex);
    // 14 is the length of "refresh_token=", and the token is taken as the rest of the body after
    // it.
    const std::string token = r.body.substr(r.body.find("refresh_token=") + 14);
    // insert reports false in `second` when the token was already in the set, that is, when it is
    // being used again.
    if (!spent.insert(token).second) return {400, R"({"error":"invalid_grant"})"};
    ++issued;
    return {200, R"({"access_token":"at-)" + std::to_string(issued) + R"(","refresh_token":"rt-)" +
                     std::to_string(issued) + R"("})"};
  });
  // Each thread writes only its own result, and both are joined before either result is read.
  testing::DriverRun first, second;
  std::thread a([&] { first = helper("get", "registry-one"); });
  std::thread b([&] { second = helper("get", "registry-one"); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  // Different answers show that the second run made a refresh of its own and did not repeat the
  // first run's access token.
  EXPECT_NE(first.out, second.out);
  // The stored pair is the last one issued, and it still refreshes.
  auto third = helper("get", "registry-one");
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(third.out, R"({"ServerURL":"registry-one","Username":"user-a","Secret":"at-3"})" "\n");
}

// No config is written, so list has no profiles to go through. The direct calls then check that a
// missing identity and an empty user id both fall back to "tavrel", that the response is appended
// after the "x" already in the buffer, and that a quote in the address is escaped.
TEST(CredentialHelperListTest, NoRegisteredHostIsAnEmptyObject) {
  AccountHome home;
  DriverOptions options;
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  auto run = testing::run_driver({"registry", "credential-helper", "list"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(credential_username(std::nullopt), "tavrel");
  EXPECT_EQ(credential_username(Identity{}), "tavrel");
  std::string buffer = "x";
  ASSERT_TRUE(write_credential_response({"s\"", "u", "t"}, buffer));
  EXPECT_EQ(buffer, R"(x{"ServerURL":"s\"","Username":"u","Secret":"t"})");
}

}  // namespace credential_helper_test
}  // namespace tavrel::cli
