#include "viewer/http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tavrel::viewer {
namespace {

using Clock = std::chrono::steady_clock;

// After the answer, what the client still sends (an unread body) is read
// and dropped for at most this long.
constexpr std::chrono::milliseconds kLingerLimit{200};
constexpr std::size_t kLingerBytes = 64 * 1024;
// Accepting pauses this long when the process is out of descriptors: the
// listening socket stays readable and would otherwise spin the loop.
constexpr std::chrono::milliseconds kAcceptPause{50};
// Accepts per turn of the loop, so a burst of connections cannot keep the
// loop from the ones it already has.
constexpr int kAcceptsPerTurn = 16;

std::string system_text(std::string_view step, int error) {
  return std::string(step) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Unknown";
  }
}

// The target of a request line "METHOD SP target SP version", or nothing.
std::optional<std::string> request_target(std::string_view head) {
  const std::size_t end = head.find_first_of("\r\n");
  const std::string_view line = head.substr(0, end);
  const std::size_t first = line.find(' ');
  if (first == 0 || first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  if (!line.substr(second + 1).starts_with("HTTP/")) return std::nullopt;
  return std::string(line.substr(first + 1, second - first - 1));
}

std::string response_head(const HttpResponse& response) {
  return "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) +
         "\r\nContent-Type: " + response.content_type + "\r\nContent-Length: " + std::to_string(response.body.size()) +
         "\r\nConnection: close\r\n\r\n";
}

// One accepted connection: its request head coming in, then its answer
// going out, then what the client still sends drained. Owns its socket.
class Connection {
 public:
  enum class Phase { Reading, Writing, Draining };

  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection that has not handed its whole answer to the socket is
  // reset: a plain close would leave the kernel sending what it holds of
  // the answer, for as long as the client takes.
  ~Connection() {
    if (phase_ != Phase::Draining) {
      const linger reset{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd_);
  }

  int fd() const { return fd_; }
  Phase phase() const { return phase_; }
  Clock::time_point deadline() const { return deadline_; }
  short events() const { return phase_ == Phase::Writing ? POLLOUT : POLLIN; }

  // Reads what has arrived. The request head once it is complete; nothing
  // while it is not, or when the connection is done (`closed` set: the
  // client went, or the head grew too large).
  std::optional<std::string> read_head(bool& closed) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n <= 0) {
        closed = true;
        return std::nullopt;
      }
      const std::size_t scan_from = head_.size() < 3 ? 0 : head_.size() - 3;
      head_.append(buffer, static_cast<std::size_t>(n));
      if (head_.find("\r\n\r\n", scan_from) != std::string::npos ||
          head_.find("\n\n", scan_from) != std::string::npos) {
        return std::exchange(head_, {});
      }
      if (head_.size() >= kRequestHeadLimit) {
        closed = true;
        return std::nullopt;
      }
    }
  }

  // From now on the connection sends `response`, all of it by `deadline`.
  void answer(HttpResponse response, Clock::time_point deadline) {
    out_head_ = response_head(response);
    out_body_ = std::move(response.body);
    sent_ = 0;
    phase_ = Phase::Writing;
    deadline_ = deadline;
  }

  // Sends what the socket takes. False once the connection is done: the
  // client went away. After the last byte the connection drains.
  bool write() {
    const std::size_t total = out_head_.size() + out_body_.size();
    while (sent_ < total) {
      iovec parts[2];
      int count = 0;
      if (sent_ < out_head_.size()) {
        parts[count++] = {out_head_.data() + sent_, out_head_.size() - sent_};
        parts[count++] = {out_body_.data(), out_body_.size()};
      } else {
        parts[count++] = {out_body_.data() + (sent_ - out_head_.size()), total - sent_};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return false;
      sent_ += static_cast<std::size_t>(n);
    }
    out_head_ = {};
    out_body_ = {};
    ::shutdown(fd_, SHUT_WR);
    phase_ = Phase::Draining;
    deadline_ = Clock::now() + kLingerLimit;
    return true;
  }

  // Reads and drops what the client still sends. False once it is done.
  bool drain() {
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      drained_ += static_cast<std::size_t>(n);
      if (drained_ >= kLingerBytes) return false;
    }
  }

 private:
  const int fd_;
  Phase phase_ = Phase::Reading;
  Clock::time_point deadline_;
  std::string head_;
  std::string out_head_;
  std::string out_body_;
  std::size_t sent_ = 0;
  std::size_t drained_ = 0;
};

int wait_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<std::int64_t>(left, 60'000));
}

// Moves `connection` on as far as its socket lets it (`revents` from the
// last wait), answering a completed request with `handler`. False once the
// connection is done: answered and drained, gone, or past its deadline.
bool advance(Connection& connection, short revents, const HttpServer::Handler& handler,
             std::chrono::milliseconds answer_write, Clock::time_point now) {
  if (revents != 0) {
    bool closed = false;
    switch (connection.phase()) {
      case Connection::Phase::Reading:
        if (std::optional<std::string> head = connection.read_head(closed)) {
          std::optional<std::string> target = request_target(*head);
          HttpResponse response =
              target ? handler(*target) : HttpResponse{400, "text/plain; charset=utf-8", "bad request"};
          connection.answer(std::move(response), Clock::now() + answer_write);
          return connection.write();
        }
        if (closed) return false;
        break;
      case Connection::Phase::Writing:
        if (!connection.write()) return false;
        break;
      case Connection::Phase::Draining:
        if (!connection.drain()) return false;
        break;
    }
  }
  return connection.deadline() > now;
}

// Takes the connections waiting on `listen_fd`. Beyond the limit, the open
// connection whose deadline is nearest makes room. Out of descriptors,
// accepting pauses for a moment.
void accept_connections(int listen_fd, const HttpServerLimits& limits,
                        std::vector<std::unique_ptr<Connection>>& connections, Clock::time_point& resumes) {
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        resumes = Clock::now() + kAcceptPause;
      }
      // Otherwise nothing is waiting any more (EAGAIN), or the client gave
      // up before it was taken.
      return;
    }
    if (connections.size() >= limits.max_connections) {
      const auto nearest = std::min_element(connections.begin(), connections.end(),
                                            [](const auto& a, const auto& b) { return a->deadline() < b->deadline(); });
      connections.erase(nearest);
    }
    connections.push_back(std::make_unique<Connection>(fd, Clock::now() + limits.head_read));
  }
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(std::uint16_t port,
                                                                           HttpServerLimits limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_text("socket", errno));
  // A port left in TIME_WAIT by the previous viewer may be bound again.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text("bind 127.0.0.1:" + std::to_string(port), error));
  }
  if (::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text("listen", error));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text("pipe", error));
  }
  limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
  return std::unique_ptr<HttpServer>(new HttpServer(fd, wake[0], wake[1], ntohs(addr.sin_port), limits));
}

HttpServer::~HttpServer() {
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void HttpServer::unblock() {
  const char byte = 1;
  // A full pipe is already readable, so a failed write changes nothing.
  (void)!::write(wake_write_, &byte, 1);
}

void HttpServer::serve(const Handler& handler) {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  // Accepting waits until then (out of descriptors).
  Clock::time_point accept_resumes{};
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool accepting = accept_resumes <= now;
    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next_deadline = accepting ? Clock::time_point::max() : accept_resumes;
    for (const auto& connection : connections) {
      fds.push_back({connection->fd(), connection->events(), 0});
      next_deadline = std::min(next_deadline, connection->deadline());
    }
    const int timeout = next_deadline == Clock::time_point::max() ? -1 : wait_ms(now, next_deadline);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return;
    now = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!advance(*connections[i], fds[i + 2].revents, handler, limits_.answer_write, now)) connections[i].reset();
    }
    std::erase(connections, nullptr);
    if ((fds[1].revents & POLLIN) != 0) accept_connections(listen_fd_, limits_, connections, accept_resumes);
  }
}

}  // namespace tavrel::viewer
