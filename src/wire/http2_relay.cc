// The relay's event loop: one epoll thread copying bytes between client
// sockets and gRPC's socket pairs through each connection's guard.
#include "wire/http2_relay.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "wire/http2_prefix_guard.h"

namespace tavrel::wire {

namespace {

// Bytes of the guard's own frames for one direction, placed or waiting,
// beyond which the other direction stops being read (a client sending
// oversized calls without reading the answers).
constexpr std::size_t kMostWaiting = 64 * 1024;
// Pieces written by one system call.
constexpr std::size_t kMostPieces = 64;

// One direction of a connection.
struct Pipe {
  int from = -1;
  int to = -1;
  RelaySide side = RelaySide::FromClient;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t filled = 0;  // bytes read into buffer
  std::size_t walked = 0;  // of them, walked by the guard
  RelayOutput out;
  bool ended = false;  // `from` reached its end, or failed after its last byte
  // `to` takes no more (a write failed): nothing more is read for it, and
  // what was pending is dropped. The other direction, which reads `to`,
  // still delivers what `to` sent before it went.
  bool dead = false;
};

struct Connection;

// What an epoll registration points at: one descriptor of a connection.
struct Endpoint {
  Connection* connection;
  int fd;
  std::uint32_t events = 0;  // registered
  bool hung_up = false;      // no longer registered
};

struct Connection {
  Connection(int client, int server, std::size_t limit)
      : guard(limit), client_end{this, client}, server_end{this, server} {
    up.from = client;
    up.to = server;
    up.side = RelaySide::FromClient;
    down.from = server;
    down.to = client;
    down.side = RelaySide::FromServer;
  }
  Http2PrefixGuard guard;
  Pipe up;    // client to gRPC
  Pipe down;  // gRPC to client
  Endpoint client_end;
  Endpoint server_end;
  bool failed = false;

  Pipe& other(Pipe& p) { return &p == &up ? down : up; }

  // Whether `p` may read: what it read before is sent on, and the guard's
  // own frames for the other direction (placed or waiting) stay few.
  bool may_read(Pipe& p) {
    const Pipe& o = other(p);
    return p.out.empty() && !p.ended && !p.dead &&
           (o.dead || o.out.own_bytes() + guard.waiting_bytes(o.side) <= kMostWaiting);
  }

  // `p`'s destination is gone. The connection ends at once when the other
  // direction has nothing left to deliver, else once it has read its source
  // to the end: a peer that closes while bytes it was sent lie unread (gRPC
  // ending a connection at shutdown right after a call's last status) makes
  // writes to it fail before its own last bytes have been relayed.
  void lose(Pipe& p) {
    p.dead = true;
    p.out = RelayOutput{};
    if (other(p).dead) failed = true;
  }
};

// Writes what `p` has to send until done or the socket is full; false when
// the connection failed.
bool flush(Pipe& p) {
  while (!p.out.empty()) {
    iovec vectors[kMostPieces];
    std::size_t count = 0;
    for (const auto& piece : p.out.pieces()) {
      if (count == kMostPieces) break;
      const char* base = piece.own ? p.out.own().data() : p.buffer.get();
      vectors[count++] = iovec{const_cast<char*>(base + piece.offset), piece.size};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(p.to, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    p.out.consume(static_cast<std::size_t>(sent));
  }
  return true;
}

// Room to read into, the unwalked bytes moved to the front, big enough for
// the frame the guard holds. Only called with nothing left to send.
void make_room(Pipe& p, std::size_t held) {
  const std::size_t keep = p.filled - p.walked;
  const std::size_t wanted = std::max(Http2Relay::kBufferSize, held);
  if (!p.buffer || p.capacity < wanted || (p.capacity > wanted && keep <= Http2Relay::kBufferSize)) {
    std::unique_ptr<char[]> grown(new char[wanted]);  // not zero-filled: only read bytes are used
    if (keep > 0) std::memcpy(grown.get(), p.buffer.get() + p.walked, keep);
    p.buffer = std::move(grown);
    p.capacity = wanted;
  } else if (keep > 0 && p.walked > 0) {
    std::memmove(p.buffer.get(), p.buffer.get() + p.walked, keep);
  }
  p.filled = keep;
  p.walked = 0;
}

}  // namespace

struct Http2Relay::Loop {
  std::size_t limit;
  int epoll = -1;
  int wake = -1;
  std::mutex mutex;  // guards `arriving` and `retired`
  std::vector<std::pair<int, int>> arriving;
  bool retired = false;
  std::unordered_set<Connection*> connections;  // the loop thread's only

  ~Loop() {
    for (Connection* c : connections) close_connection(c, false);
    for (auto [client, server] : arriving) {
      ::close(client);
      ::close(server);
    }
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void run();
  void take_arrivals();
  void on_event(Endpoint& endpoint, std::uint32_t events);
  void pump(Connection& c, Pipe& p);
  void update_interest(Connection& c);
  void set_interest(Endpoint& endpoint, std::uint32_t events);
  void close_connection(Connection* c, bool erase = true);
};

void Http2Relay::Loop::run() {
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(epoll, events, 64, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool woken = false;  // new connections or retirement
    bool closed = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == this) {
        woken = true;
        continue;
      }
      if (events[i].data.ptr == nullptr) continue;  // of a connection closed earlier in this batch
      auto* endpoint = static_cast<Endpoint*>(events[i].data.ptr);
      Connection* c = endpoint->connection;
      const void* ends[] = {&c->client_end, &c->server_end};
      on_event(*endpoint, events[i].events);
      if (c->failed) {
        close_connection(c);
      } else {
        update_interest(*c);  // may close it too
      }
      if (!connections.contains(c)) {
        closed = true;
        // Later events of this batch may name it: it is gone.
        for (int j = i + 1; j < ready; ++j) {
          if (events[j].data.ptr == ends[0] || events[j].data.ptr == ends[1]) events[j].data.ptr = nullptr;
        }
      }
    }
    if (woken) take_arrivals();
    if (woken || closed) {
      std::lock_guard lock(mutex);
      if (retired && connections.empty() && arriving.empty()) break;
    }
  }
}

void Http2Relay::Loop::take_arrivals() {
  std::vector<std::pair<int, int>> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(arriving);
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
  }
  for (auto [client, server] : taken) {
    auto* c = new Connection(client, server, limit);
    connections.insert(c);
    c->client_end.events = EPOLLIN;
    c->server_end.events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c->client_end;
    const bool client_ok = ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &ev) == 0;
    ev.data.ptr = &c->server_end;
    const bool server_ok = ::epoll_ctl(epoll, EPOLL_CTL_ADD, server, &ev) == 0;
    if (!client_ok || !server_ok) {
      close_connection(c);
      continue;
    }
    // The client spoke before it was handed over: its bytes are waiting.
    pump(*c, c->up);
    if (c->failed) {
      close_connection(c);
    } else {
      update_interest(*c);
    }
  }
}

void Http2Relay::Loop::on_event(Endpoint& endpoint, std::uint32_t events) {
  Connection& c = *endpoint.connection;
  const bool is_client = &endpoint == &c.client_end;
  Pipe& reading = is_client ? c.up : c.down;
  Pipe& writing = is_client ? c.down : c.up;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !endpoint.hung_up) {
    // Reported for as long as they last, whatever is asked for: read what
    // is left without epoll's help, as soon as this direction may read. A
    // socket in error still holds what its peer sent before it (a Unix
    // socket whose peer closed on unread bytes reports ECONNRESET at once),
    // so an error ends the connection only once that is read and sent on.
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, endpoint.fd, nullptr);
    endpoint.hung_up = true;
    endpoint.events = 0;
  }
  if ((events & EPOLLOUT) != 0) pump(c, writing);
  if (c.failed) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) pump(c, reading);
}

// Moves bytes along `p`: sends what is pending, then reads, walks and sends
// until the source has nothing more or the destination is full.
void Http2Relay::Loop::pump(Connection& c, Pipe& p) {
  Pipe& other = c.other(p);
  const Endpoint& source = &p == &c.up ? c.client_end : c.server_end;
  for (;;) {
    if (p.dead) return;
    if (!flush(p)) {
      c.lose(p);
      return;
    }
    if (!p.out.empty()) return;  // wait until the destination takes more
    if (p.ended) {
      // Either peer closing ends the connection, once what it sent is on.
      c.failed = true;
      return;
    }
    if (!c.may_read(p)) return;
    make_room(p, c.guard.held_bytes(p.side));
    const std::size_t room = p.capacity - p.filled;
    const ssize_t n = ::recv(p.from, p.buffer.get() + p.filled, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    }
    if (n <= 0) {
      // The source's end, or its failure (reported once its last bytes have
      // been read): what it sent goes on before the connection ends, a
      // frame cut short as it is, so the peer sees the end too.
      p.ended = true;
      p.out.forward(p.walked, p.filled - p.walked);
      p.walked = p.filled;
      continue;
    }
    p.filled += static_cast<std::size_t>(n);
    p.walked = c.guard.walk(p.side, std::span<const char>(p.buffer.get(), p.filled), p.walked, p.out);
    // Frames of the guard's own for the other direction (a refusal, window
    // given back) go out now if it is between frames.
    if (!other.dead) {
      const bool had_output = !other.out.empty();
      c.guard.release(other.side, other.out);
      if (!had_output && !other.out.empty() && !flush(other)) c.lose(other);
      if (c.failed) return;
    }
    // A short read emptied the socket; epoll says when there is more. A
    // source that hung up is read to its end.
    if (static_cast<std::size_t>(n) < room && !source.hung_up) {
      if (!flush(p)) c.lose(p);
      return;
    }
  }
}

void Http2Relay::Loop::update_interest(Connection& c) {
  const bool up_reads = c.may_read(c.up);
  const bool down_reads = c.may_read(c.down);
  set_interest(c.client_end, (up_reads ? EPOLLIN : 0u) | (c.down.out.empty() ? 0u : EPOLLOUT));
  set_interest(c.server_end, (down_reads ? EPOLLIN : 0u) | (c.up.out.empty() ? 0u : EPOLLOUT));
  // A hung-up source is not polled: once its direction may read again it
  // is read here.
  if (c.client_end.hung_up && up_reads) pump(c, c.up);
  if (!c.failed && c.server_end.hung_up && down_reads) pump(c, c.down);
  if (c.failed) close_connection(&c);
}

void Http2Relay::Loop::set_interest(Endpoint& endpoint, std::uint32_t events) {
  if (endpoint.hung_up || endpoint.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &endpoint;
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, endpoint.fd, &ev);
  endpoint.events = events;
}

void Http2Relay::Loop::close_connection(Connection* c, bool erase) {
  // epoll watches the open socket, not the descriptor: a child forked in
  // the meantime holds a copy until it execs, and a socket closed while
  // still registered would go on reporting events that name this freed
  // connection. So it leaves epoll before it is closed.
  if (!c->client_end.hung_up) ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->client_end.fd, nullptr);
  if (!c->server_end.hung_up) ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->server_end.fd, nullptr);
  ::close(c->client_end.fd);
  ::close(c->server_end.fd);
  if (erase) connections.erase(c);
  delete c;
}

std::expected<std::unique_ptr<Http2Relay>, std::string> Http2Relay::start(std::size_t message_limit) {
  auto loop = std::make_shared<Loop>();
  loop->limit = message_limit;
  loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll < 0) return std::unexpected(std::string(std::strerror(errno)));
  loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake < 0) return std::unexpected(std::string(std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = loop.get();  // the wake descriptor: the loop itself, not an endpoint
  if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  try {
    std::thread([loop] {
      pthread_setname_np(pthread_self(), "tavrel-h2relay");
      loop->run();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return std::unique_ptr<Http2Relay>(new Http2Relay(std::move(loop)));
}

Http2Relay::~Http2Relay() { retire(); }

std::expected<int, int> Http2Relay::adopt(int client) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    ::close(client);
    return std::unexpected(error);
  }
  {
    std::lock_guard lock(loop_->mutex);
    loop_->arriving.emplace_back(client, pair[0]);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(loop_->wake, &one, sizeof one);
  return pair[1];
}

void Http2Relay::retire() {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->retired) return;
    loop_->retired = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(loop_->wake, &one, sizeof one);
}

}  // namespace tavrel::wire
