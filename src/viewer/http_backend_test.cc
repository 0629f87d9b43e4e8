// The page's server over real sockets, fetched with libcurl: routes,
// selection, documents, frames, clients that stall, and the port after close.
#include "viewer/http_backend.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/image_decode.h"
#include "base/log_capture.h"
#include "viewer/http_route.h"
#include "viewer/testing/loopback_client.h"
#include "viewer/viewer.h"

namespace tavrel::viewer {
namespace http_backend_test {

// What one request gave. An empty error means curl finished the transfer; without any response
// status stays 0.
struct Fetched {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // curl's text when the transfer failed
};

// libcurl hands over the body in pieces, so each call appends. Returning a count other than the
// one received would make curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request for `target`, sent as it stands.
Fetched fetch(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  Fetched out;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // curl would otherwise resolve dot segments in the path before sending it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // The star turns off any proxy set in the environment, which would otherwise be handed this
  // loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A server that never answers ends as a timeout in error and not as a hung test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  if (method == "POST") {
    // Setting a body is what makes this a POST. curl keeps the pointer without copying it, which
    // is fine for a literal.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "ignored=body");
  } else if (method != "GET") {
    // This replaces only the method word; curl otherwise handles the request as a GET, so a
    // made-up method such as BREW can be sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) out.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the curl handle, so it is copied before the cleanup below. It is null
  // when the response had no content type.
  if (type != nullptr) out.content_type = type;
  curl_easy_cleanup(curl);
  return out;
}

class HttpBackendTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is then read back into port_. A failed
  // assertion in here returns from open only, not from the test that called it.
  void open(bool png = false) {
    auto opened = viewer_open({ViewerBackend::http(0)}, 1000, png, 75);
    ASSERT_TRUE(opened.has_value());
    viewer_ = std::move(*opened);
    // A backend that could not open leaves http null and its reason in the warnings. The streamed
    // text is evaluated only on failure, so at(0) does not run on the empty list of a good open.
    ASSERT_NE(viewer_->http, nullptr) << viewer_warnings(*viewer_).at(0);
    port_ = viewer_->http->port();
  }

  std::unique_ptr<Viewer> viewer_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpBackendTest, RoutesMatchThePathByteForByteWhateverTheMethod) {
  open();
  struct Row {
    std::string target;
    std::string method;
    long status;
    std::string content_type;
  };
  // "/%73kip" would be "/skip" if escapes were decoded, so its 404 shows that they are not. The
  // query takes no part in the match, while a trailing slash or a change of case does.
  const std::vector<Row> rows = {
      {"/frame?t=123", "GET", 200, "image/jpeg"},
      {"/FRAME", "GET", 404, "text/plain; charset=utf-8"},
      {"/frame/", "GET", 404, "text/plain; charset=utf-8"},
      {"/hud.json/", "GET", 404, "text/plain; charset=utf-8"},
      {"/hud.json?x", "GET", 200, "application/json"},
      {"/%73kip", "GET", 404, "text/plain; charset=utf-8"},
      {"/?x=1", "GET", 200, "text/html; charset=utf-8"},
      {"/sources.json", "BREW", 200, "application/json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const Fetched got = fetch(port_, row.target, row.method);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.content_type, row.content_type);
    if (row.status == 404) {
      EXPECT_EQ(got.body, "not found");
    }
  }
  EXPECT_NE(fetch(port_, "/?x=1").body.find("<title>tavrel viewer</title>"), std::string::npos);

  // The table must not have left a skip pending, the escaped row included. This also gives the
  // POST below a known starting point.
  EXPECT_FALSE(viewer_take_skip(*viewer_));
  const Fetched skip = fetch(port_, "/skip", "POST");
  EXPECT_EQ(skip.body, "{\"ok\":true}");
  EXPECT_EQ(skip.content_type, "application/json");
  EXPECT_TRUE(viewer_take_skip(*viewer_)) << "a POST skips like a GET";
}

TEST_F(HttpBackendTest, SelectTakesTheFirstIndexPartAndOnlyAPlainIndexInRange) {
  open();
  viewer_set_sources(*viewer_, {"front", "wrist"}, 0);
  struct Row {
    std::string query;
    std::size_t before;
    std::size_t after;
  };
  // Two sources exist, so only 0 and 1 can be chosen; everything else leaves the selection at its
  // earlier value. Where a wrong reading would be 1, as in "?i=1=2", the row starts from 0 so that
  // the mistake would show. A leading plus is accepted, and a bare "i" is passed over in favour of
  // a later "i=1". The two long numbers are 2^64, which does not fit in 64 bits, and 2^64 - 1,
  // which fits but is out of range.
  const std::vector<Row> rows = {
      {"?i=1", 0, 1},
      {"?i=2", 0, 0},
      {"?i=-1", 1, 1},
      {"?i=", 1, 1},
      {"?i=1=2", 0, 0},
      {"?i=x", 0, 0},
      {"", 1, 1},
      {"?i=+1", 0, 1},
      {"?x=1&i=0", 1, 0},
      {"?i=1&i=0", 0, 1},
      {"?i&i=1", 0, 1},
      {"?i=1?i=0", 0, 1},
      {"?i=18446744073709551616", 1, 1},
      {"?i=18446744073709551615", 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    // Set directly on the shared state, so no row depends on the one before it.
    viewer_->shared->select(row.before);
    const Fetched got = fetch(port_, "/select" + row.query);
    EXPECT_EQ(got.status, 200);
    // The reply is the same whether or not the index was taken; only selected() tells the two
    // apart.
    EXPECT_EQ(got.body, "{\"ok\":true}");
    EXPECT_EQ(viewer_->shared->selected(), row.after);
  }
}

TEST_F(HttpBackendTest, DocumentsAreCompactAndSorted) {
  open();
  const Fetched none = fetch(port_, "/sources.json");
  EXPECT_EQ(none.body, "{\"selected\":0,\"sources\":[]}");
  viewer_set_sources(*viewer_, {"front", "a \"quoted\" <b>label</b>"}, 1);
  EXPECT_EQ(fetch(port_, "/sources.json").body,
            "{\"selected\":1,\"sources\":[\"front\",\"a \\\"quoted\\\" <b>label</b>\"]}");

  // NaN and infinity have no form in JSON, so reward and env_ms come out as null while 2.5 stays a
  // number. Fields not set here, such as chunk_len and fps, show their defaults.
  HudRecord hud;
  hud.outcome = "running";
  hud.step = 7;
  hud.reward = std::numeric_limits<double>::quiet_NaN();
  hud.model_ms = 2.5;
  hud.env_ms = std::numeric_limits<double>::infinity();
  hud.episode = 1;
  hud.episodes = 3;
  hud.seed = 42;
  hud.width = 240;
  hud.height = 180;
  viewer_set_hud(*viewer_, hud);
  EXPECT_EQ(fetch(port_, "/hud.json").body,
            "{\"chunk_len\":0,\"chunk_pos\":0,\"elapsed_s\":0.0,\"env_ms\":null,\"episode\":1,\"episodes\":3,"
            "\"fps\":0.0,\"height\":180,\"model_ms\":2.5,\"outcome\":\"running\",\"reward\":null,\"seed\":42,"
            "\"sps\":0.0,\"step\":7,\"width\":240}");
}

TEST_F(HttpBackendTest, FramesAreServedInTheViewersFormat) {
  open(/*png=*/true);
  const Fetched empty = fetch(port_, "/frame");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_type, "image/png");
  // Before the first frame the route still answers 200, with the format's content type and no
  // bytes.
  EXPECT_EQ(empty.body, "");

  // RGBA in: the page gets the RGB pixels, losslessly.
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 9, 16, 17, 18, 9};
  // Six pixels of four bytes whose alpha is 255, 0 or 9. The expected 1 to 18 shows that alpha is
  // dropped and not blended in: blending onto black would turn 7, 8, 9 with alpha 0 into zeros.
  viewer_feed_frame(*viewer_, rgba, 3, 2, 4);
  const Fetched png = fetch(port_, "/frame?t=1");
  EXPECT_EQ(png.content_type, "image/png");
  auto decoded = base::decode_image(std::as_bytes(std::span(png.body.data(), png.body.size())));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  ASSERT_EQ(decoded->channels, 3u);
  std::vector<std::uint8_t> pixels;
  for (std::byte b : decoded->pixels) pixels.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  // The format is given when a viewer is opened, so the JPEG half needs a new one.
  viewer_close(std::move(viewer_));

  open(/*png=*/false);
  const std::vector<std::uint8_t> grey(16 * 8, 128);
  viewer_feed_frame(*viewer_, grey, 16, 8, 1);
  const Fetched jpeg = fetch(port_, "/frame");
  EXPECT_EQ(jpeg.content_type, "image/jpeg");
  auto decoded_jpeg = base::decode_image(std::as_bytes(std::span(jpeg.body.data(), jpeg.body.size())));
  ASSERT_TRUE(decoded_jpeg.has_value()) << decoded_jpeg.error();
  // JPEG is lossy, so the size is compared and the pixels are not.
  EXPECT_EQ(decoded_jpeg->width, 16u);
  EXPECT_EQ(decoded_jpeg->height, 8u);
}

using testing::connect_loopback;

// A frame whose PNG is a few megabytes: far more than the socket buffers
// between the server and a client that stops reading.
std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height) {
  // Widening the first factor makes the whole product use std::size_t and not 32-bit arithmetic.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  std::uint32_t state = 12345;
  for (std::uint8_t& p : pixels) {
    // The fixed seed gives the same frame on every run, and unsigned overflow wraps by definition.
    // The top byte is used because the low bits of such a generator repeat quickly; the first step
    // gives 87628868, whose top byte is 5.
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  return pixels;
}

TEST_F(HttpBackendTest, SilentAndSlowClientsDoNotDelayAnotherClientsFrame) {
  open(/*png=*/true);
  constexpr std::uint32_t kSide = 1024;
  viewer_feed_frame(*viewer_, noise_frame(kSide, kSide), kSide, kSide, 3);
  const auto started = std::chrono::steady_clock::now();
  const Fetched alone = fetch(port_, "/frame");
  // Timing one undisturbed fetch first makes the limit below follow the speed of the machine.
  const auto baseline = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(alone.error, "");
  // The raw frame is 1024 * 1024 * 3 = 3145728 bytes, and noise hardly compresses. A small body
  // could fit in the socket buffers, and the slow reader would then hold nothing up.
  ASSERT_GT(alone.body.size(), std::size_t{2'000'000});

  // Two that send nothing, two that stop inside the request line, and one
  // that asks for the frame and then does not read it.
  std::vector<int> stalling;
  for (const std::string_view sent : {"", "", "GET /fr", "GET /frame HTTP/1.1\r\nHost: x"}) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send, where SIGPIPE would
    // end the test process.
    if (!sent.empty()) ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    stalling.push_back(fd);
  }
  const int slow_reader = connect_loopback(port_, 4096);
  ASSERT_GE(slow_reader, 0);
  const std::string_view request = "GET /frame HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(slow_reader, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  stalling.push_back(slow_reader);
  // Time for the server to take them all, and to start on the slow reader's
  // answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto again = std::chrono::steady_clock::now();
  const Fetched beside = fetch(port_, "/frame?t=2");
  // If the fetch alone took 100 ms, this one may take up to 1200 ms.
  const auto took = std::chrono::steady_clock::now() - again;
  EXPECT_EQ(beside.error, "");
  // Compared as a plain bool so that a failure prints two sizes and not megabytes of image data.
  EXPECT_TRUE(beside.body == alone.body) << beside.body.size() << " bytes, not " << alone.body.size();
  // Generous for a loaded machine: a server that waits for any of the five
  // takes seconds.
  EXPECT_LT(took, 2 * baseline + std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms beside five stalling clients, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms alone";
  // Closed only after the measurement, since the clients have to be stalling while it runs.
  for (const int fd : stalling) ::close(fd);
}

TEST_F(HttpBackendTest, ThePortIsFreeAsSoonAsCloseReturns) {
  // Installed before open, because the serving thread logs its event as soon as it starts.
  base::log::LogCapture capture;
  open();
  const std::uint16_t port = port_;
  // Each round leaves a silent connection open and one answered; a server
  // still busy with either after close keeps the port.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int silent = connect_loopback(port_);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(fetch(port_, "/sources.json").status, 200);
    // The silent connection is still open on the client's side here, so close has to finish
    // without its help.
    viewer_close(std::move(viewer_));
    ::close(silent);
    // Asks for the same port by number; port 0 would get some free port and prove nothing.
    auto reopened = viewer_open({ViewerBackend::http(port)}, 1000, false, 75);
    ASSERT_TRUE(reopened.has_value());
    viewer_ = std::move(*reopened);
    // A port still in use would show up here, as a warning, and not as a failed viewer_open.
    ASSERT_EQ(viewer_warnings(*viewer_), std::vector<std::string>{});
  }

  bool announced = false;
  for (const auto& event : capture.events()) {
    // The reopened viewers use the same port, so the message can occur many times; the last match
    // decides.
    if (event.target == kHttpLogTarget && event.message == "viewer: serving on http://localhost:" + std::to_string(port)) {
      announced = event.level == base::log::Level::Info;
    }
  }
  EXPECT_TRUE(announced) << "the event names the port bound";
}

}  // namespace http_backend_test
}  // namespace tavrel::viewer
