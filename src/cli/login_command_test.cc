/*
 * Runs the whole `tavrel login` command against a scripted HTTP platform and checks the exit
 * status, both output streams, the requests sent and what reached the config file and the token
 * store. The tests queue the platform's replies first, run the command, then inspect the result,
 * so a reply scripted after the run has no effect on it. Time normally comes from the fixture's
 * own clock and sleeper, which lets the pacing tests compare recorded sleeps instead of waiting;
 * the last test turns the real clock on.
 */
#include "cli/login_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/config.h"
#include "cli/testing/account_cli_fixture.h"

namespace tavrel::cli {
namespace login_command_test {

using std::chrono::seconds;
using testing::ScriptedReply;

// The user id here is u1 while kMe says user_9, so a recorded identity shows which of the two
// answers it was taken from.
constexpr const char* kTokens =
    R"({"access_token":"at-1","refresh_token":"rt-1","organization_id":"org_1",)"
    R"("user":{"id":"u1","email":"ada@example.com","first_name":"Ada","last_name":"Lovelace"}})";
// Has the organisation's name, which kTokens lacks, but no email or personal names.
constexpr const char* kMe = R"({"subject":{"id":"user_9"},"organization":{"id":"org_1","name":"Acme"}})";

// The answer by which RFC 8628 tells a client to keep polling at the same pace.
ScriptedReply pending() { return {400, R"({"error":"authorization_pending"})"}; }
// Both texts are pasted into the JSON unescaped, so an argument must not contain quotes or
// backslashes.
ScriptedReply denial(const std::string& error, const std::string& description = "") {
  return {400, R"({"error":")" + error + R"(","error_description":")" + description + R"("})"};
}

class LoginTest : public testing::AccountCliTest {
 protected:
  // A device authorization answer with the given extra members.
  std::string device_body(const std::string& extra = R"(,"interval":2)", std::uint64_t expires_in = 900) const {
    // `extra` lands directly behind the number of `expires_in`, so it has to be empty or begin
    // with a comma, as the default does.
    return R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":")" + platform_.base_url() +
           R"(/activate","verification_uri_complete":")" + platform_.base_url() +
           R"(/activate?code=ABCD","expires_in":)" + std::to_string(expires_in) + extra + "}";
  }
  // An empty `device` selects the default body: 900 s of life and an interval of 2 s. A test that
  // wants another answer for one of these paths must script it after this call, as the tests with
  // a failing /v1/me do. The last token reply can serve more than one request: PollingPace scripts
  // a single pending answer and counts two requests.
  void script_login(std::vector<ScriptedReply> token_replies, const std::string& device = "") {
    advertise_sign_in();
    platform_.script("/device", {{200, device.empty() ? device_body() : device}});
    platform_.script("/token", std::move(token_replies));
    platform_.script("/v1/me", {{200, kMe}});
  }
  testing::CliOutcome login(bool tty = false) { return call({"login", "--platform", platform_.base_url()}, tty); }
  // Counts from the start of the test, not from the latest login, so a test that signs in
  // repeatedly has to take a difference.
  std::size_t token_requests() const { return platform_.requests_for("/token").size(); }
  std::string base() const { return platform_.base_url(); }
};

// The full path on a terminal: two pending answers, then the tokens. The waiting line ends in two
// dots, and 900 s is shown as 15 minutes.
TEST_F(LoginTest, SignsInOnATerminalAndRecordsEverything) {
  script_login({pending(), pending(), {200, kTokens}});
  auto o = login(true);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Sign in to Tavrel\n"
                   "  Profile       default\n"
                   "  Platform      " + base() + "\n"
                   "\n"
                   "✓ Browser opened\n"
                   "  If it did not open, visit:\n"
                   "  " + base() + "/activate?code=ABCD\n"
                   "\n"
                   "  Confirm code  ABCD-EFGH\n"
                   "\n"
                   "◌ Waiting for approval (expires in 15 min)..\n"
                   "\n"
                   "✓ Signed in as profile default\n"
                   "  Next: tavrel registry login\n");
  EXPECT_EQ(o.err, "");
  // The opener gets the complete address with the code in it, once, and the same address is
  // printed for a user whose browser stays shut.
  EXPECT_EQ(opener_calls(), std::vector<std::string>{base() + "/activate?code=ABCD"});

  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->default_profile, "default");
  const Profile& profile = config->profiles.at("default");
  EXPECT_EQ(profile.platform_url, base());
  // The identity is a merge: the user id and organisation name come from /v1/me, the email and
  // personal names from the token answer.
  EXPECT_EQ(profile.identity, (Identity{"user_9", "ada@example.com", "Ada", "Lovelace", "org_1", "Acme"}));
  EXPECT_EQ(stored_tokens("default"), (Credentials{"at-1", "rt-1"}));

  const auto device = platform_.requests_for("/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].body, "client_id=cli-1");
  EXPECT_FALSE(device[0].has_header("Authorization"));
  for (const auto& r : platform_.requests_for("/token")) {
    // The colons of the grant type URN must arrive percent-encoded, since the body is a form. The
    // client identifies itself by `client_id` in the body, not by an Authorization header.
    EXPECT_EQ(r.body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-1&client_id=cli-1");
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  EXPECT_FALSE(platform_.requests_for("/v1/info")[0].has_header("Authorization"));
  // The newly issued access token is already in use here, before the sign-in is reported as
  // complete.
  EXPECT_EQ(platform_.requests_for("/v1/me")[0].header("Authorization"), "Bearer at-1");
  // Tokens never reach the user's screen.
  EXPECT_EQ(o.out.find("at-1"), std::string::npos);
  EXPECT_EQ(o.out.find("rt-1"), std::string::npos);
}

// A browser can outlive the command, and a descriptor it inherited would stay open as long as it
// runs: the reader of a pipe, for example, would wait for an end of file that does not come.
TEST_F(LoginTest, TheBrowserOpenerInheritsNoDescriptorAboveTwo) {
  // An opener that lists its open descriptors above 2 (its own scan of the
  // folder aside), one line each, into a file it moves into place when done.
  const auto listing = home_.root() / "opener-fds.log";
  // Has to be in place before the login starts, because this script is what the command will run
  // as its browser opener.
  const auto opener = home_.root() / "bin" / "xdg-open";
  testing::AccountHome::write_file(
      opener, "#!/usr/bin/python3\nimport os\n"
              "lines = []\n"
              "for n in os.listdir('/proc/self/fd'):\n"
              "    try:\n"
              "        t = os.readlink('/proc/self/fd/' + n)\n"
              "    except OSError:\n"
              "        continue  # the listing's own descriptor, closed again\n"
              "    if int(n) > 2:\n"
              "        lines.append(n + ' ' + t + '\\n')\n"
              "with open('" + listing.string() + ".part', 'w') as log:\n"
              "    log.write(''.join(lines))\n"
              "os.rename('" + listing.string() + ".part', '" + listing.string() + "')\n");
  ::chmod(opener.c_str(), 0755);
  // A descriptor of the command's host that is not close-on-exec, beside the
  // connection to the identity provider that is open while the opener starts.
  int leaked[2];
  // Plain pipe() leaves both ends inheritable across exec. With O_CLOEXEC set the kernel would
  // close them by itself and the test would no longer show that the command does so.
  ASSERT_EQ(::pipe(leaked), 0);
  script_login({{200, kTokens}});
  // The terminal flag matters: off a terminal no opener is started and there would be nothing to
  // list.
  auto o = login(true);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_EQ(o.status, 0) << o.err;
  // Stops at once when no opener was started, instead of after the full wait below.
  ASSERT_NE(o.out.find("Browser opened"), std::string::npos) << o.out;
  // The opener runs detached: wait, bounded, for its listing.
  for (int i = 0; i < 600 && !std::filesystem::exists(listing); ++i) ::usleep(50'000);
  // The loop gives up after 600 waits of 50 ms, about 30 seconds, so a missing listing fails here
  // rather than hanging the test.
  ASSERT_TRUE(std::filesystem::exists(listing));
  // The listing appears by a rename, so once the path exists its content is complete and can be
  // read without a further wait.
  std::ifstream in(listing);
  std::stringstream fds;
  fds << in.rdbuf();
  EXPECT_EQ(fds.str(), "");
}

TEST_F(LoginTest, OffATerminalNoBrowserNoDotsAndTheFileNote) {
  // Makes the fake keychain refuse the tokens, which sends them to the credentials file and brings
  // up the note checked below.
  secrets_.fake->fail_write = true;
  script_login({pending(), pending(), {200, kTokens}});
  auto o = call({"login", "--platform", base(), "--profile", "work"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\n\nOpen this URL in your browser:\n  " + base() + "/activate?code=ABCD\n\n"),
            std::string::npos) << o.out;
  // The same two pending answers that gave two dots on a terminal leave none here.
  EXPECT_NE(o.out.find("(expires in 15 min)\n\n✓ Signed in as profile work\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  No usable OS keychain; credentials stored in " + home_.credentials_file().string() +
                       " (mode 0600)\n  Next: tavrel registry login\n"),
            std::string::npos)
      << o.out;
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "opener.log"));
  // No config existed before, and the profile named by `--profile` ends up as the default.
  EXPECT_EQ(load_config()->default_profile, "work");
}

// Checks the exact sleeps and the number of token requests for each combination of interval,
// lifetime and answers.
TEST_F(LoginTest, PollingPace) {
  struct Case {
    std::string name;
    std::string device_extra;
    std::uint64_t expires_in;
    std::vector<ScriptedReply> replies;
    // In order, one ahead of each request; a login that expires can have a last sleep with no
    // request behind it.
    std::vector<seconds> sleeps;
    // Token requests of this case alone.
    std::size_t requests;
    // Status 1 stands for an expired code in this table; the loop below checks for that message
    // whenever it sees it.
    int status;
  };
  // A missing interval means 5 s and an interval of 0 is raised to 1 s. Each slow_down adds 5 s
  // for good: 3, 8, 13, and still 13 after a plain pending. With interval 4 and a life of 10 s the
  // command asks at 4 s and 8 s, sleeps the remaining 2 s and gives up without asking, hence three
  // sleeps and two requests. The values near 2^64 would wrap in plain addition: a wrapped deadline
  // could lie in the past and end the login before its first request.
  const std::vector<Case> cases = {
      {"no interval", "", 900, {{200, kTokens}}, {seconds(5)}, 1, 0},
      {"interval 0", R"(,"interval":0)", 900, {{200, kTokens}}, {seconds(1)}, 1, 0},
      {"slow_down adds 5 s", R"(,"interval":3)", 900,
       {denial("slow_down"), denial("slow_down"), pending(), {200, kTokens}},
       {seconds(3), seconds(8), seconds(13), seconds(13)}, 4, 0},
      {"the last sleep is cut to the deadline", R"(,"interval":4)", 10, {pending()},
       {seconds(4), seconds(4), seconds(2)}, 2, 1},
      {"expires_in 0 sends nothing", R"(,"interval":1)", 0, {pending()}, {}, 0, 1},
      {"interval near 2^64", R"(,"interval":18446744073709551615)", 3, {pending()}, {seconds(3)}, 0, 1},
      {"expires_in near 2^64", R"(,"interval":1)", 18446744073709551615ull, {{200, kTokens}}, {seconds(1)}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case the same starting time, whatever the case before it did to the clock.
    clock_.set_monotonic(std::chrono::steady_clock::time_point{});
    // The sleeper's record grows over all cases, so only the entries past this index belong to the
    // current one.
    const auto before = sleeper_.sleeps().size();
    const auto requests_before = token_requests();
    script_login(c.replies, device_body(c.device_extra, c.expires_in));
    auto o = login();
    EXPECT_EQ(o.status, c.status) << o.err;
    auto all = sleeper_.sleeps();
    std::vector<std::chrono::nanoseconds> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Brought to the recorder's unit, because vectors compare only when their element types match.
    std::vector<std::chrono::nanoseconds> want(c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(token_requests() - requests_before, c.requests);
    if (c.status == 1) {
      EXPECT_EQ(o.err, "Error: the sign-in code expired; run `tavrel login` again\n");
      EXPECT_NE(o.out.find(" min)\n"), std::string::npos);  // the waiting line is closed
    }
  }
}

// Minutes round up, so 901 s shows 16 and 59 s shows 1, while 0 stays 0. The login with
// `expires_in` 0 ends as expired after printing the line, which is why the status is not checked
// here.
TEST_F(LoginTest, MinutesShown) {
  for (auto [expires_in, minutes] : {std::pair{900, 15}, {901, 16}, {59, 1}, {0, 0}}) {
    script_login({{200, kTokens}}, device_body(R"(,"interval":1)", expires_in));
    auto o = login();
    EXPECT_NE(o.out.find("(expires in " + std::to_string(minutes) + " min)"), std::string::npos) << o.out;
  }
}

// Separates the answers that end the login from those that are polled through.
TEST_F(LoginTest, TokenEndpointAnswers) {
  struct Case {
    std::vector<ScriptedReply> replies;
    std::string error;  // empty: signed in
  };
  // An `error` value the client has no special handling for ends the login with the provider's
  // text. A failure without a usable `error` (an empty one, `{}`, or an HTML page with status 500)
  // counts as passing trouble, and the next poll can still succeed. A 200 that is not JSON ends
  // the login.
  const std::vector<Case> cases = {
      {{denial("access_denied")}, "sign-in was declined"},
      {{denial("expired_token")}, "the sign-in code expired; run `tavrel login` again"},
      {{denial("e", "d")}, "the token endpoint rejected the sign-in: e: d"},
      {{denial("e", "  ")}, "the token endpoint rejected the sign-in: e"},
      {{denial(""), {200, kTokens}}, ""},
      {{{400, "{}"}, {200, kTokens}}, ""},
      {{{500, "<html>oops</html>", "text/html"}, {200, kTokens}}, ""},
      {{{200, "<html>"}}, "parsing token response: "},
  };
  for (const Case& c : cases) {
    // Three cases that sign in run before the last failing one; without the removal, their config
    // file would still be there when that case checks that none was written.
    std::filesystem::remove(home_.config_file());
    script_login(c.replies);
    auto o = login();
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
    } else {
      EXPECT_EQ(o.status, 1);
      // Only the beginning is compared, because the parse failure goes on with a detail from the
      // JSON reader.
      EXPECT_TRUE(o.err.starts_with("Error: " + c.error)) << o.err;
      EXPECT_FALSE(std::filesystem::exists(home_.config_file()));
    }
  }
}

// Unlike a 500 answer, a connection that cannot be made ends the login. The advertised token
// endpoint points at a port where nothing listens, while the device endpoint still answers.
TEST_F(LoginTest, DroppedConnectionWhilePolling) {
  const int closed = testing::closed_loopback_port();
  platform_.script("/v1/info",
                   {{200, R"({"auth":{"cli":{"clientId":"c"},"deviceAuthorizationEndpoint":")" + base() +
                              R"(/device","tokenEndpoint":"http://127.0.0.1:)" + std::to_string(closed) +
                              R"(/token"}})"}});
  platform_.script("/device", {{200, device_body()}});
  auto o = login();
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: polling for sign-in approval: ")) << o.err;
  EXPECT_FALSE(std::filesystem::exists(home_.config_file()));
}

TEST_F(LoginTest, IdentityWhenTheMeRequestFails) {
  // The token answer's own identity is recorded ...
  script_login({{200, kTokens}});
  // Must follow script_login, which scripts a successful /v1/me itself.
  platform_.script("/v1/me", {{500, "{}"}});
  ASSERT_EQ(login().status, 0);
  // The organisation name is empty because the token answer carries only the organisation's id.
  EXPECT_EQ(load_config()->profiles.at("default").identity,
            (Identity{"u1", "ada@example.com", "Ada", "Lovelace", "org_1", ""}));
  // ... or none when it names no organisation.
  script_login({{200, R"({"access_token":"a","refresh_token":"r","user":{"id":"u1"}})"}});
  platform_.script("/v1/me", {{500, "{}"}});
  ASSERT_EQ(login().status, 0);
  // The first login left an identity in this profile, so this also shows that signing in again
  // clears the old one.
  EXPECT_EQ(load_config()->profiles.at("default").identity, std::nullopt);
}

TEST_F(LoginTest, AFailingLineEndAfterApprovalRecordsNothing) {
  script_login({{200, kTokens}});
  // Refuses just the newline that closes the waiting line. Off a terminal no dots are printed, so
  // the output so far ends in " min)" at that moment, with the tokens already received.
  out_.fail_if = [](std::string_view bytes, const std::string& so_far) {
    return bytes == "\n" && so_far.ends_with(" min)");
  };
  auto o = login();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: write refused\n");
  EXPECT_FALSE(std::filesystem::exists(home_.config_file()));
  EXPECT_EQ(stored_tokens("default"), std::nullopt);
}

// The host's signal checks are settled once the approval is in and before
// anything is stored, so a Ctrl+C its next look finds ends the login first.
TEST_F(LoginTest, TheHostsSignalChecksAreSettledBeforeTheStore) {
  // Takes its snapshot inside settle(), while the login is waiting for it, and so sees the state
  // right before the store.
  struct Recording final : InterruptCheckpoint {
    // Has to be set before the login runs: settle() calls it unchecked, and an empty std::function
    // throws.
    std::function<void()> at_settle;
    asio::awaitable<void> settle() override {
      at_settle();
      co_return;
    }
  } checkpoint;
  std::vector<std::string> seen;
  checkpoint.at_settle = [&] {
    seen.push_back(std::to_string(token_requests()) + " token requests, config " +
                   (std::filesystem::exists(home_.config_file()) ? "written" : "absent") + ", tokens " +
                   (stored_tokens("default") ? "stored" : "absent"));
  };
  // A borrowed pointer to a local, so the checkpoint must outlive every login that uses it.
  interrupts_ = &checkpoint;
  script_login({pending(), {200, kTokens}});
  ASSERT_EQ(login().status, 0);
  // The single entry also shows that settle() ran exactly once, after the pending answer and the
  // approval.
  EXPECT_EQ(seen, std::vector<std::string>{"2 token requests, config absent, tokens absent"});
  EXPECT_EQ(stored_tokens("default"), (Credentials{"at-1", "rt-1"}));
}

TEST_F(LoginTest, AnAddressThatIsNotTheWebIsShownButNotOpened) {
  // JSON decoding turns the two escapes into real ESC and BEL characters. On screen each becomes
  // U+FFFD, which leaves the "[2J" of the clear-screen sequence as ordinary text. Without
  // `verification_uri_complete` the plain address is the one shown.
  script_login({{200, kTokens}},
               R"({"device_code":"d","user_code":"C\u001b[2J","verification_uri":"file:///etc/passwd\u0007",)"
               R"("expires_in":60,"interval":1})");
  auto o = login(true);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Open this URL in your browser:\n  file:///etc/passwd\uFFFD\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Confirm code  C\uFFFD[2J\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "opener.log"));
}

// Covers the real sleeper, which the recorded sleeps cannot. The lower bound leaves 50 ms for
// timer tolerance and the upper one is wide enough for a busy machine.
TEST_F(LoginTest, RealClockWaitsAboutASecondForIntervalZero) {
  real_clock_ = true;
  script_login({{200, kTokens}}, device_body(R"(,"interval":0)"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(login().status, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace login_command_test
}  // namespace tavrel::cli
