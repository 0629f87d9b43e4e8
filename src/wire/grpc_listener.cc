// The accept loop that survives descriptor exhaustion, and the open-file
// limit raised at server start.
#include "wire/grpc_listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <grpcpp/server_posix.h>

#include "base/log.h"

namespace tavrel::wire {

namespace {

constexpr std::string_view kListenerLogTarget = "tavrel_grpc::listener";

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("missing port"));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::move(host), std::string(address.substr(colon + 1))};
}

std::string errno_text(int error) { return std::strerror(error); }

// Whether an accept failure means "no descriptor or buffer to spare now".
bool is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The bound, listening socket for the first address of `where`.
std::expected<int, std::string> listen_on(const addrinfo& where) {
  const int fd = ::socket(where.ai_family, where.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, where.ai_protocol);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.ai_family == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, where.ai_addr, where.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

using Clock = std::chrono::steady_clock;

// An accepted connection waiting for its first bytes.
struct Silent {
  int fd;
  Clock::time_point deadline;
};

// Milliseconds from `now` to `until`, at least 0, rounded up.
int millis_until(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

}  // namespace

std::expected<std::unique_ptr<GrpcListener>, std::string> GrpcListener::bind(
    std::string_view address, std::chrono::milliseconds first_bytes_timeout) {
  auto parts = split_host_port(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = parts->host.empty() ? nullptr : parts->host.c_str();
  if (const int failed = ::getaddrinfo(host, parts->port.c_str(), &hints, &found); failed != 0) {
    return std::unexpected(std::string(::gai_strerror(failed)));
  }
  auto socket = listen_on(*found);
  ::freeaddrinfo(found);
  if (!socket) return std::unexpected(socket.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(*socket);
    return std::unexpected(errno_text(error));
  }
  return std::unique_ptr<GrpcListener>(new GrpcListener(*socket, wake, bound_port(*socket), first_bytes_timeout));
}

GrpcListener::~GrpcListener() {
  stop();
  ::close(wake_);
}

void GrpcListener::start(grpc::Server* server, std::unique_ptr<Http2Relay> relay) {
  std::lock_guard lock(mutex_);
  if (stopped_ || thread_.joinable()) return;
  relay_ = std::move(relay);
  thread_ = std::thread([this, server] { accept_loop(server); });
}

void GrpcListener::stop() {
  std::thread joining;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    joining = std::move(thread_);
  }
  if (joining.joinable()) joining.join();
  // Connections already relayed go on until they close, taking no new
  // calls; retired before the port closes, so a client that finds the port
  // closed finds new calls refused too.
  if (relay_) relay_->retire();
  ::close(socket_);
}

void GrpcListener::serve_connection(grpc::Server* server, int fd, std::chrono::steady_clock::time_point open_by) {
  if (!relay_) {
    grpc::AddInsecureChannelFromFd(server, fd);
    return;
  }
  auto served = relay_->adopt(fd, open_by);
  if (!served) {
    // Out of descriptors like a failed accept: this client is closed, the
    // next ones are taken once descriptors are free again.
    if (!relay_short_) {
      TAVREL_WARN(kListenerLogTarget, "gRPC listener cannot relay a connection; closing it",
                  TAVREL_FIELD("port", port_), TAVREL_FIELD("error", errno_text(served.error())));
    }
    relay_short_ = true;
    return;
  }
  relay_short_ = false;
  grpc::AddInsecureChannelFromFd(server, *served);
}

void GrpcListener::accept_loop(grpc::Server* server) {
  std::vector<Silent> silent;
  std::vector<pollfd> fds;
  bool exhausted = false;                  // since the last accept failure, until an accept succeeds
  std::optional<Clock::time_point> pause;  // accepting again from then on
  for (;;) {
    // The wake descriptor, the listening socket unless paused, the silent
    // connections; woken at the end of the pause or the first deadline.
    fds.assign({pollfd{wake_, POLLIN, 0}, pollfd{socket_, static_cast<short>(pause ? 0 : POLLIN), 0}});
    std::optional<Clock::time_point> wake_at = pause;
    for (const Silent& connection : silent) {
      fds.push_back(pollfd{connection.fd, POLLIN, 0});
      if (!wake_at || connection.deadline < *wake_at) wake_at = connection.deadline;
    }
    const int timeout = wake_at ? millis_until(Clock::now(), *wake_at) : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    const Clock::time_point now = Clock::now();

    // Connections that spoke go to the server; those that hung up, failed
    // or stayed silent past their deadline are closed.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (fds[i + 2].revents != 0) {
        char first = 0;
        if ((fds[i + 2].revents & POLLIN) != 0 && ::recv(silent[i].fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
          serve_connection(server, silent[i].fd, silent[i].deadline);
        } else {
          ::close(silent[i].fd);
        }
      } else if (now >= silent[i].deadline) {
        ::close(silent[i].fd);
      } else {
        silent[kept++] = silent[i];
      }
    }
    silent.resize(kept);

    if (pause && now >= *pause) pause.reset();
    if (pause || (fds[1].revents & POLLIN) == 0) continue;
    // Take what the kernel has queued, up to a batch, so a flood cannot keep
    // the silent connections from being looked at.
    for (int batch = 0; batch < 64; ++batch) {
      const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (!exhausted) {
          TAVREL_WARN(kListenerLogTarget,
                      is_exhaustion(error) ? "gRPC listener cannot accept for want of descriptors; retrying"
                                           : "gRPC listener accept failed; retrying",
                      TAVREL_FIELD("port", port_), TAVREL_FIELD("error", errno_text(error)));
        }
        exhausted = true;
        pause = now + kRetryInterval;
        break;
      }
      if (exhausted) {
        TAVREL_INFO(kListenerLogTarget, "gRPC listener accepting again", TAVREL_FIELD("port", port_));
        exhausted = false;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      silent.push_back(Silent{fd, now + first_bytes_timeout_});
    }
  }
  for (const Silent& connection : silent) ::close(connection.fd);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t target = limit.rlim_max;
  // An unlimited hard limit still has the kernel's per-process ceiling.
  if (std::ifstream ceiling("/proc/sys/fs/nr_open"); ceiling) {
    unsigned long long nr_open = 0;
    if (ceiling >> nr_open && nr_open > 0 && nr_open < target) target = static_cast<rlim_t>(nr_open);
  }
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tavrel::wire
