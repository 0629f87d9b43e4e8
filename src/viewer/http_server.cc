#include "viewer/http_server.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrel::viewer {
namespace {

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

// A send that blocks longer than this drops the client.
constexpr std::chrono::seconds kSendLimit{5};
// After the answer, what the client still sends (an unread body) is read
// and dropped for at most this long, so closing does not reset the
// connection under the answer.
constexpr std::chrono::milliseconds kLingerLimit{200};
constexpr std::size_t kLingerBytes = 64 * 1024;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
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

}  // namespace

HttpRequest::~HttpRequest() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpRequest::respond(int status, std::string_view content_type, std::string_view body) {
  if (fd_ < 0) return;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                    "\r\nContent-Type: " + std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  timeval limit{static_cast<time_t>(kSendLimit.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the client has gone or stopped reading
    }
  }
  if (sent == out.size()) {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
    char sink[4096];
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  ::close(fd_);
  fd_ = -1;
}

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::listen(std::uint16_t port) {
  // Non-blocking, so an accept after a client gave up returns at once
  // instead of waiting for the next one under a pending unblock.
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
  return std::shared_ptr<HttpServer>(new HttpServer(fd, wake[0], wake[1], ntohs(addr.sin_port)));
}

HttpServer::~HttpServer() {
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void HttpServer::unblock() {
  const char byte = 1;
  // The pipe stays readable: every later wait sees it. A full pipe is
  // already readable, so a failed write changes nothing.
  (void)!::write(wake_write_, &byte, 1);
}

std::optional<std::string> HttpServer::read_head(int fd, bool& woken) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestReadLimit;
  std::string head;
  char buffer[4096];
  for (;;) {
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if (fds[1].revents != 0) {
      woken = true;
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const std::size_t scan_from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n", scan_from) != std::string::npos || head.find("\n\n", scan_from) != std::string::npos) {
      return head;
    }
    if (head.size() >= kRequestHeadLimit) return std::nullopt;
  }
}

std::optional<HttpRequest> HttpServer::next_request() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return std::nullopt;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The connection itself blocks: its reads are bounded by poll, its
    // sends by a send time-out.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client gave up before it was taken (nothing to wait for), or a
      // shortage of descriptors, which a pause lets pass without spinning.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        pollfd wake{wake_read_, POLLIN, 0};
        if (::poll(&wake, 1, 50) > 0) return std::nullopt;
      }
      continue;
    }
    bool woken = false;
    std::optional<std::string> head = read_head(fd, woken);
    if (!head) {
      ::close(fd);
      if (woken) return std::nullopt;
      continue;
    }
    std::optional<std::string> target = request_target(*head);
    HttpRequest request(fd, target.value_or(""));
    if (!target) {
      request.respond(400, "text/plain; charset=utf-8", "bad request");
      continue;
    }
    return request;
  }
}

}  // namespace tavrel::viewer
