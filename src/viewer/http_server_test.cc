// The page's server on its own, with short limits: the deadlines for a
// request head and for a whole answer, the bound on open connections, and
// a prompt end with connections still open.
#include "viewer/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "viewer/testing/loopback_client.h"

namespace tavrel::viewer {
namespace http_server_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testing::connect_loopback;

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes, or until `limit` passes.
std::string read_all(int fd, milliseconds limit = milliseconds(20'000)) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether the server has closed `fd` (it reads end of stream or a reset)
// within `limit`; data before the end is read and dropped.
bool closed_within(int fd, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// A server on a free port serving `body` for every target, on a thread of
// its own until the fixture ends.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerLimits limits, std::size_t body_size = 2) {
    auto listening = HttpServer::listen(0, limits);
    ASSERT_TRUE(listening.has_value()) << listening.error();
    server_ = std::move(*listening);
    body_ = std::string(body_size, 'x');
    thread_ = std::thread([this] {
      server_->serve([this](std::string_view target) {
        return HttpResponse{200, "text/plain", target == "/big" ? body_ : "ok"};
      });
    });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!server_) return;
    server_->unblock();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
  std::string body_;
  std::thread thread_;
};

TEST_F(HttpServerTest, AHeadThatDoesNotArriveInTimeIsDroppedAndOthersAreAnswered) {
  start({.head_read = milliseconds(300), .answer_write = milliseconds(5'000), .max_connections = 8});
  const int silent = connect_loopback(port());
  const int partial = connect_loopback(port());
  send_text(partial, "GET / HTTP/1.1\r\nHost: x\r\n");
  const int prompt = connect_loopback(port());
  send_text(prompt, "GET /a?b HTTP/1.1\r\n\r\n");
  const std::string answer = read_all(prompt);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")) << answer;
  EXPECT_TRUE(closed_within(silent, milliseconds(10'000)));
  EXPECT_TRUE(closed_within(partial, milliseconds(10'000)));
  for (const int fd : {silent, partial, prompt}) ::close(fd);

  const int bad = connect_loopback(port());
  send_text(bad, "nonsense\r\n\r\n");
  EXPECT_TRUE(read_all(bad).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  ::close(bad);
}

TEST_F(HttpServerTest, AReaderTooSlowForTheWholeAnswerIsCutAtItsDeadline) {
  constexpr std::size_t kBody = 8 * 1024 * 1024;
  start({.head_read = milliseconds(5'000), .answer_write = milliseconds(500), .max_connections = 8}, kBody);
  const int slow = connect_loopback(port(), 4096);
  send_text(slow, "GET /big HTTP/1.1\r\n\r\n");
  // Some 100 kB a second: the answer would take more than a minute. The
  // server may also cut it with a reset, which ends the reading as well.
  std::size_t received = 0;
  bool closed = false;
  const auto started = Clock::now();
  char buffer[2048];
  while (!closed && Clock::now() - started < std::chrono::seconds(10)) {
    const ssize_t n = ::recv(slow, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
    } else {
      received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(received, kBody);
  ::close(slow);
}

TEST_F(HttpServerTest, BeyondTheConnectionBoundTheOldestWaitingConnectionMakesRoom) {
  start({.head_read = milliseconds(60'000), .answer_write = milliseconds(60'000), .max_connections = 2});
  const int oldest = connect_loopback(port());
  std::this_thread::sleep_for(milliseconds(100));
  const int next = connect_loopback(port());
  std::this_thread::sleep_for(milliseconds(100));
  const int asking = connect_loopback(port());
  send_text(asking, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_all(asking).ends_with("\r\n\r\nok"));
  EXPECT_TRUE(closed_within(oldest, milliseconds(10'000)));
  for (const int fd : {oldest, next, asking}) ::close(fd);
}

TEST_F(HttpServerTest, UnblockEndsServingAtOnceAndFreesThePort) {
  start({.head_read = milliseconds(60'000), .answer_write = milliseconds(60'000), .max_connections = 8},
        8 * 1024 * 1024);
  const int silent = connect_loopback(port());
  const int stalled = connect_loopback(port(), 4096);
  send_text(stalled, "GET /big HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(200));
  const std::uint16_t bound = port();
  const auto started = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "no connection is waited for";
  auto again = HttpServer::listen(bound);
  EXPECT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(closed_within(silent, milliseconds(5'000)));
  EXPECT_TRUE(closed_within(stalled, milliseconds(5'000)));
  ::close(silent);
  ::close(stalled);
}

}  // namespace http_server_test
}  // namespace tavrel::viewer
