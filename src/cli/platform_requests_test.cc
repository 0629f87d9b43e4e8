/*
 * Runs real HTTP transfers against small servers on the loopback address and checks what the
 * request routines make of the answers. Most tests script a peer, build a client, drive `get_json`
 * or `post_form` to its end with the fixture's `run`, and compare the displayed error or the
 * requests the peer recorded. The two size-limit tests call the client directly inside a child
 * process, so that its memory growth can be measured. Error texts are compared in full where this
 * program words them and only by their beginning where the transfer library supplies the rest.
 */
#include "cli/platform_requests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "base/testing/child_memory_growth.h"
#include "cli/testing/fake_platform.h"

namespace tavrel::cli {
namespace platform_requests_test {

using testing::FakePlatform;
using testing::ScriptedReply;

// Leaves out the organization's `id` and `providerId`, which a `MeResponse` tolerates. It also has
// no `error` object, so under a failing status the whole text becomes the detail.
constexpr const char* kMeBody = R"({"subject":{"id":"s1"},"organization":{"name":"Org"}})";

// Builds a fresh client for each call, so the timings apply to that call alone and no connection
// is carried over from an earlier one.
class PlatformRequestsTest : public base::RuntimeFixture {
 protected:
  // The display of a GET of "/v1/me" as "fetching identity", or "ok".
  std::string fetch_identity_outcome(const std::string& base_url, const std::optional<std::string>& token,
                                     HttpTimings timings = {}) {
    auto client = build_http_client(timings);
    // An ASSERT would not compile in a function that returns a string, so the failure is recorded
    // here and the next line leaves before the client is dereferenced.
    EXPECT_TRUE(client);
    if (!client) return "no client";
    // `get_json` keeps references to these two strings while it is suspended; as locals they live
    // until `run` has returned.
    const std::string url = base_url + "/v1/me";
    const std::string what = "fetching identity";
    auto r = run(get_json<MeResponse>(*rt_, *client, url, token, what));
    return r ? std::string("ok") : r.error().display();
  }
};

// The second base URL carries a path, which must stay in front of `/v1/me` and not be replaced by
// it.
TEST_F(PlatformRequestsTest, BearerOnlyWithTokenAndBasePathKept) {
  FakePlatform platform;
  ASSERT_TRUE(platform.started());
  platform.reply_with({200, kMeBody});
  EXPECT_EQ(fetch_identity_outcome(platform.base_url(), std::nullopt), "ok");
  EXPECT_EQ(fetch_identity_outcome(platform.base_url() + "/tenant/a", std::string("tok-123")), "ok");
  const auto requests = platform.requests();
  // Exactly two recorded requests also shows that nothing was retried.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/me");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].path, "/tenant/a/v1/me");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
}

// Any status from 200 to 299 goes on to the decoder, and anything else becomes a failed-status
// error whatever the body holds, even a valid record.
TEST_F(PlatformRequestsTest, StatusDecidesSuccess) {
  FakePlatform platform;
  ASSERT_TRUE(platform.started());
  // `body` only borrows its text, so `quota` and `long_detail` are named strings that outlive the
  // table; `expected` owns its text because some rows compute it.
  struct Case {
    int status;
    const char* body;
    std::string expected;
  };
  const std::string quota = R"({"error":{"message":"quota exceeded"}})";
  const std::string long_detail(301, 'z');
  // 299 and 300 with the same body mark the upper edge of success. An empty message (429) and an
  // `error` that is a string instead of an object (502) both fall back to the whole body. The 301
  // letters of the 503 row are cut to 300. In the last row the literal is split after `\xFF`
  // because the `b` would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {200, kMeBody, "ok"},
      {299, kMeBody, "ok"},
      // A success status with no document fails in the decode, not on the status.
      {204, "", "parsing fetching identity response: EOF while parsing a value at line 1 column 0"},
      {200, "", "parsing fetching identity response: EOF while parsing a value at line 1 column 0"},
      {300, kMeBody, std::string("fetching identity failed with HTTP 300 Multiple Choices: ") + kMeBody},
      {304, "", "fetching identity failed with HTTP 304 Not Modified: "},
      {404, quota.c_str(), "fetching identity failed with HTTP 404 Not Found: quota exceeded"},
      {429, R"({"error":{"message":""}})", R"(fetching identity failed with HTTP 429 Too Many Requests: {"error":{"message":""}})"},
      {502, R"({"error":"bad_gateway"})", R"(fetching identity failed with HTTP 502 Bad Gateway: {"error":"bad_gateway"})"},
      {500, "boom", "fetching identity failed with HTTP 500 Internal Server Error: boom"},
      {599, "x", "fetching identity failed with HTTP 599 <unknown status code>: x"},
      {503, long_detail.c_str(), "fetching identity failed with HTTP 503 Service Unavailable: " + std::string(300, 'z')},
      // Ill-formed UTF-8 in the body shows as U+FFFD.
      {400, "a\xFF" "b", "fetching identity failed with HTTP 400 Bad Request: a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    platform.reply_with({c.status, c.body});
    EXPECT_EQ(fetch_identity_outcome(platform.base_url(), std::string("t")), c.expected) << c.status;
  }
}

// Three ways of getting no reply, namely a refused connection, a URL that cannot be parsed and a
// peer that stays silent, must share the same opening text with the full URL in it.
TEST_F(PlatformRequestsTest, UnreachablePeers) {
  const int port = testing::closed_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string refused = fetch_identity_outcome(base, std::nullopt);
  // `rfind` with position 0 is a prefix test. What follows the colon is the transfer library's own
  // wording, so it is left open.
  EXPECT_EQ(refused.rfind("fetching identity: could not reach " + base + "/v1/me: ", 0), 0u) << refused;

  // The bracket opens an IPv6 literal that is not closed, so the transfer fails without a peer.
  // The malformed URL is still shown as it was given.
  const std::string bad_url = fetch_identity_outcome("http://[nonsense", std::nullopt);
  EXPECT_EQ(bad_url.rfind("fetching identity: could not reach http://[nonsense/v1/me: ", 0), 0u) << bad_url;

  testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent.port());
  const std::string timed_out =
      fetch_identity_outcome(silent_base, std::nullopt, HttpTimings{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  EXPECT_EQ(timed_out.rfind("fetching identity: could not reach " + silent_base + "/v1/me: ", 0), 0u) << timed_out;
  // Bounded by the whole-request limit, not by the default 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The server offers 512 MiB. The refusal arrives as a reply with a `body_error`, not as a missing
// reply, so `read_json` reports it under "parsing" and not under "could not reach".
TEST_F(PlatformRequestsTest, AReplyFarPastAnyRealAnswerIsRefusedWithoutBeingHeld) {
  testing::HugeReplyServer server(std::uint64_t{512} << 20);
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/me";
  const std::string want = "parsing fetching identity response: the reply from " + url + " exceeds the " +
                           std::to_string(kReplyBodyLimit) + "-byte limit";
  // The transfer runs in a child whose peak memory is measured; the
  // blocking transfer is the one every request routine goes through.
  auto run = base::run_in_child_measuring_memory([&] {
    // The checks in the child return a bool instead of using test macros; the parent sees the
    // outcome as `work_ok`.
    auto client = build_http_client();
    if (!client) return false;
    auto reply = client->perform(HttpRequest{url, std::nullopt, std::nullopt});
    if (!reply) return false;
    auto record = read_json<MeResponse>(*reply, "fetching identity");
    return !record && record.error().display() == want;
  });
  // The local `run` hides the fixture's `run()` from here on. It is tested first because an empty
  // result means the measurement itself failed, and the lines below dereference it.
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->work_ok) << "expected: " << want;
  // 64 MiB is an eighth of what the server offers, so a client that buffered the body before
  // refusing it would fail here.
  EXPECT_LT(run->peak_growth_bytes, std::uint64_t{64} << 20);
}

// Until its status line and headers are in, a reply has not reached us: a
// header section without end, or one that trickles in past the time limit,
// is a platform that could not be reached, and the first says so.
TEST_F(PlatformRequestsTest, AHeaderSectionPastItsBoundsIsNoReply) {
  // One header line of 64 MiB, and 4096 lines of 64 bytes; made as they are sent.
  const std::function<std::string(std::size_t)> headers[] = {
      [](std::size_t i) {
        // Piece 0 opens the header, pieces 1 to 64 add 1 MiB each to the same line, piece 65 ends
        // the section with a two-byte body, and an empty piece ends the stream.
        if (i == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Long: ");
        if (i <= 64) return std::string(std::size_t{1} << 20, 'a');
        return i == 65 ? std::string("\r\n\r\n{}") : std::string();
      },
      [](std::size_t i) {
        // No single line is long here. The lines run from 62 to 65 bytes, together about 260 KB,
        // so only a limit on the sum of the headers can stop them.
        if (i == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
        if (i <= 4096) return "X-Many-" + std::to_string(i) + ": " + std::string(50, 'b') + "\r\n";
        return i == 4097 ? std::string("\r\n{}") : std::string();
      },
  };
  for (const auto& piece : headers) {
    testing::RawReplyPeer peer(piece);
    ASSERT_GT(peer.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/me";
    // The part up to the URL is the context `get_json` would add; the rest must come from the
    // client itself.
    const std::string want = "fetching identity: could not reach " + url + ": the reply headers from " + url +
                             " exceed the " + std::to_string(kReplyHeaderLimit) + "-byte limit";
    auto run = base::run_in_child_measuring_memory([&] {
      auto client = build_http_client();
      if (!client) return false;
      auto reply = client->perform(HttpRequest{url, std::nullopt, std::nullopt});
      // Here `reply` must be empty, unlike the oversized body above, which still yields a reply.
      // `perform` is called directly, so the context is added by hand to compare the complete
      // message.
      return !reply && CliError::with_context("fetching identity: could not reach " + url, reply.error()).display() == want;
    });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->work_ok) << "expected: " << want;
    // Below the 64 MiB of the long header line, so keeping that line in memory before refusing it
    // would be noticed.
    EXPECT_LT(run->peak_growth_bytes, std::uint64_t{16} << 20);
  }
  // A header line every 50 ms, past a whole-request limit of 300 ms.
  testing::RawReplyPeer trickle(
      [](std::size_t i) {
        // The 199 slow lines would take about 10 seconds at 50 ms apart. Data keeps arriving all
        // that time, so a limit on idle time alone would not end the transfer; the limit on the
        // whole request must.
        if (i == 0) return std::string("HTTP/1.1 200 OK\r\n");
        return i < 200 ? "X-Slow-" + std::to_string(i) + ": 1\r\n" : std::string();
      },
      std::chrono::milliseconds(50));
  ASSERT_GT(trickle.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(trickle.port());
  const std::string timed_out =
      fetch_identity_outcome(base, std::nullopt, HttpTimings{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  EXPECT_TRUE(timed_out.starts_with("fetching identity: could not reach " + base + "/v1/me: ")) << timed_out;
}

TEST_F(PlatformRequestsTest, ACancelledRequestEndsWithoutWaitingForItsTimeLimit) {
  // Ctrl+C cancels the command while a transfer waits on a silent peer: the
  // transfer ends about a second later, not at the 30 s whole-request limit.
  testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  // The blocking job holds this client by reference, so the client has to stay alive until the
  // abandoned transfer has really ended.
  auto client = build_http_client();
  ASSERT_TRUE(client);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1/me";
  const std::string what = "fetching identity";
  const auto started = std::chrono::steady_clock::now();
  // The deadline falls 300 ms after the start, while the peer is still silent. Reaching it cancels
  // the coroutine, `send_request` turns that into the abandoned flag, and the transfer stops when
  // it sees the flag. The temporary made from `std::nullopt` lives until the end of this
  // statement, which covers the await.
  auto outcome = run(base::with_timeout(get_json<MeResponse>(*rt_, *client, url, std::nullopt, what),
                                        started + std::chrono::milliseconds(300)));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Either result is accepted: the timeout may win with no value, or the request's own result may
  // come through, in which case it must be the abandonment error.
  if (outcome) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().display(),
              "fetching identity: could not reach " + url + ": the transfer was abandoned");
  }
  // 20 seconds leaves a slow machine plenty of room above the expected second or so, yet stays
  // under the 30-second limit that would apply if cancellation did nothing.
  EXPECT_LT(waited, std::chrono::seconds(20));
}

// `post_form` hands back a 400 as an ordinary reply, because the caller needs its body: a pending
// sign-in is announced by an error status.
TEST_F(PlatformRequestsTest, FormPostSendsTheEncodedPairs) {
  FakePlatform platform;
  ASSERT_TRUE(platform.started());
  platform.reply_with({400, R"({"error":"authorization_pending"})"});
  auto client = build_http_client();
  ASSERT_TRUE(client);
  const std::string url = platform.base_url() + "/token";
  // The values are chosen for the encoder: the space must become `+` and each colon `%3A`, as the
  // recorded body below shows.
  const FormPairs pairs{{"client_id", "c 1"}, {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  auto reply = run(post_form(*rt_, *client, url, pairs));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 400);
  auto denial = decode_document<TokenDenial>(reply->body);
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->error, "authorization_pending");
  // The same client goes on with a GET afterwards.
  platform.reply_with({200, kMeBody});
  const std::string me = platform.base_url() + "/v1/me";
  const std::string what = "fetching identity";
  // Reusing the client checks that the POST leaves nothing behind: this request must go out as a
  // GET with an empty body.
  auto identity = run(get_json<MeResponse>(*rt_, *client, me, std::nullopt, what));
  ASSERT_TRUE(identity) << identity.error().display();

  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "client_id=c+1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

// The limit counts characters, not bytes: 301 euro signs of 3 bytes each are 903 bytes, and the
// first 300 of them are 900.
TEST(ResponseErrorText, DetailRules) {
  std::string multibyte;
  for (int i = 0; i < 301; ++i) multibyte += "\xE2\x82\xAC";  // €
  const std::string wrapped = R"({"error":{"message":")" + multibyte + R"("}})";
  EXPECT_EQ(response_error_text(wrapped), multibyte.substr(0, 900));
  // A `message` outside an `error` object is not taken as the detail, so the body is returned as
  // it is.
  EXPECT_EQ(response_error_text(R"({"message":"m"})"), R"({"message":"m"})");
  EXPECT_EQ(response_error_text(""), "");
}

// Gives the TLS test a scratch directory and undoes its change to the environment.
class PlatformTlsTest : public base::RuntimeFixture {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tavrel-cli-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // The variable belongs to the whole process, so it is cleared here as well: a failed ASSERT
  // leaves the test body early, and later tests must not inherit it.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    // With an error code `remove_all` reports failure instead of throwing, so a leftover file
    // cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

// The same server is asked twice, and only `SSL_CERT_FILE` differs: without it the certificate
// must be rejected, with it accepted.
TEST_F(PlatformTlsTest, VerifiesAgainstOpenSslDefaultPaths) {
  std::string cert, key;
  ASSERT_TRUE(testing::make_loopback_certificate(dir_, cert, key)) << "the openssl program failed";
  FakePlatform platform(cert, key);
  ASSERT_TRUE(platform.started());
  platform.reply_with({200, kMeBody});
  const std::string url = platform.base_url("https") + "/v1/me";
  const std::string what = "fetching identity";

  ::unsetenv("SSL_CERT_FILE");
  {
    // Each half builds its own client after the variable has been changed, so no trust settings or
    // open connection pass from one to the other.
    auto client = build_http_client();
    ASSERT_TRUE(client);
    auto untrusted = run(get_json<MeResponse>(*rt_, *client, url, std::nullopt, what));
    ASSERT_FALSE(untrusted);
    // The first entry of the chain is the outermost context. The reason beneath it comes from the
    // TLS side and is not compared.
    EXPECT_EQ(untrusted.error().chain.front(), "fetching identity: could not reach " + url);
  }
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  {
    // The variable now names the server's own certificate file, so verification succeeds and the
    // body is decoded as usual.
    auto client = build_http_client();
    ASSERT_TRUE(client);
    auto trusted = run(get_json<MeResponse>(*rt_, *client, url, std::nullopt, what));
    ASSERT_TRUE(trusted) << trusted.error().display();
    EXPECT_EQ(trusted->subject.id, "s1");
  }
}

}  // namespace platform_requests_test
}  // namespace tavrel::cli
