// The relay's event loop: one epoll thread copying bytes between client
// sockets and gRPC's socket pairs through each connection's guard.
#include "wire/http2_relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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
// The rest of a passed frame's payload at least this long moves through a
// kernel pipe (splice) instead of the buffer: a long DATA frame (gRPC sends
// a large message in frames of up to 16 MiB) then costs neither copy
// through user space, and each system call moves what the source socket
// holds instead of one buffer. Shorter runs are read with the frames
// around them in one call, which is cheaper for them.
constexpr std::size_t kSpliceFrom = Http2Relay::kBufferSize;
// Bytes a kernel pipe is asked to hold (the most an unprivileged process
// may ask for by default); it keeps its default size when refused.
constexpr int kPipeBytes = 1 << 20;
// Empty kernel pipes kept for the next long frame of any connection; a
// pipe is held by a direction only while bytes are in it.
constexpr std::size_t kIdlePipes = 4;

// Send buffer asked for on each end of gRPC's socket pair (adopt).
constexpr int kPairSendBuffer = kPipeBytes;

// A kernel pipe: the bytes spliced into it from a source socket wait there
// for the destination.
struct KernelPipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t capacity = 0;
  explicit operator bool() const { return read_end >= 0; }
  void close() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    *this = KernelPipe{};
  }
};

// A splice into a socket whose peer has gone raises SIGPIPE at this thread
// (splice takes no MSG_NOSIGNAL); the relay's thread keeps it blocked and
// takes it back here, so the failure is only the EPIPE it returned.
void discard_sigpipe() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
}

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
  // Bytes spliced from `from` that wait in `kernel` for `to`; they come
  // before everything in `out`.
  KernelPipe kernel;
  std::size_t in_pipe = 0;
  bool no_splice = false;  // the sockets refused splice: copy through the buffer
  bool ended = false;  // `from` reached its end, or failed after its last byte
  // `to` takes no more (a write failed): nothing more is read for it, and
  // what was pending is dropped. The other direction, which reads `to`,
  // still delivers what `to` sent before it went.
  bool dead = false;

  bool pending() const { return in_pipe > 0 || !out.empty(); }
};

struct Connection;

using Clock = std::chrono::steady_clock;
// Connections whose client has not yet opened HTTP/2 (preface and first
// SETTINGS), by the time they must have done it.
using OpeningConnections = std::multimap<Clock::time_point, Connection*>;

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
  // Its place among the opening connections, until the client opened.
  std::optional<OpeningConnections::iterator> opening;

  Pipe& other(Pipe& p) { return &p == &up ? down : up; }

  // Whether `p` may read: what it read before is sent on, and the guard's
  // own frames for the other direction (placed or waiting) stay few.
  bool may_read(Pipe& p) {
    const Pipe& o = other(p);
    return !p.pending() && !p.ended && !p.dead &&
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
    p.kernel.close();  // what it holds is dropped with the rest
    p.in_pipe = 0;
    if (other(p).dead) failed = true;
  }
};

// Writes what `p` has to send until done or the socket is full, the bytes
// in its kernel pipe first; false when the destination failed.
bool flush(Pipe& p) {
  while (p.in_pipe > 0) {
    const ssize_t sent = ::splice(p.kernel.read_end, nullptr, p.to, nullptr, p.in_pipe,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EPIPE) discard_sigpipe();
      return false;
    }
    p.in_pipe -= static_cast<std::size_t>(sent);
  }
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
  struct Arrival {
    int client;
    int server;
    Clock::time_point open_by;
  };
  std::vector<Arrival> arriving;
  bool retired = false;
  bool refusing_calls = false;                  // the loop thread's only: retirement seen
  std::unordered_set<Connection*> connections;  // the loop thread's only
  OpeningConnections opening;                   // the loop thread's only
  std::vector<KernelPipe> idle_pipes;           // the loop thread's only

  ~Loop() {
    for (Connection* c : connections) close_connection(c, false);
    for (KernelPipe& k : idle_pipes) k.close();
    for (const Arrival& a : arriving) {
      ::close(a.client);
      ::close(a.server);
    }
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void run();
  int wait_timeout() const;
  bool close_unopened();
  void take_arrivals();
  void on_event(Endpoint& endpoint, std::uint32_t events);
  void pump(Connection& c, Pipe& p);
  bool send_on(Pipe& p);
  void give_back_pipe(Pipe& p);
  // What a splice from the source did: moved as much as was asked, moved
  // less (the source is likely empty now), found nothing, found the end,
  // or could not be made (copy through the buffer instead).
  enum class Spliced { Moved, Short, Empty, Ended, Unable };
  Spliced splice_in(Connection& c, Pipe& p, std::size_t run);
  void update_interest(Connection& c);
  void set_interest(Endpoint& endpoint, std::uint32_t events);
  void close_connection(Connection* c, bool erase = true);
};

void Http2Relay::Loop::run() {
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(epoll, events, 64, wait_timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool closed = false;
    // New connections and the retirement first: a call that arrives after
    // the retirement's wake must find it in force.
    const bool woken = std::any_of(events, events + ready, [this](const epoll_event& e) { return e.data.ptr == this; });
    if (woken) take_arrivals();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == this) continue;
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
    if (close_unopened()) closed = true;
    if (woken || closed) {
      std::lock_guard lock(mutex);
      if (retired && connections.empty() && arriving.empty()) break;
    }
  }
}

// Milliseconds until the first opening connection's time is up (rounded
// up, so the wait never ends just before it), -1 without one.
int Http2Relay::Loop::wait_timeout() const {
  if (opening.empty()) return -1;
  const auto left = opening.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(millis, 1'000'000));
}

// Closes the connections whose client has not opened HTTP/2 in its time
// (a half-sent preface holds a descriptor here and two of gRPC's socket
// pair, which gRPC keeps for as long as the pair is open); true when any
// was.
bool Http2Relay::Loop::close_unopened() {
  bool any = false;
  const auto now = Clock::now();
  while (!opening.empty() && opening.begin()->first <= now) {
    close_connection(opening.begin()->second);
    any = true;
  }
  return any;
}

void Http2Relay::Loop::take_arrivals() {
  std::vector<Arrival> taken;
  bool retiring = false;
  {
    std::lock_guard lock(mutex);
    taken.swap(arriving);
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
    retiring = retired && !refusing_calls;
    refusing_calls = retired;
  }
  // The server is shutting down: calls opened on the connections it still
  // serves are answered Unavailable (Http2PrefixGuard::refuse_new_calls).
  if (retiring) {
    for (Connection* c : connections) c->guard.refuse_new_calls();
  }
  for (const auto& [client, server, open_by] : taken) {
    // A splice honours the socket's own blocking mode, not only its flag.
    const int flags = ::fcntl(client, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(client, F_SETFL, flags | O_NONBLOCK);
    auto* c = new Connection(client, server, limit);
    connections.insert(c);
    c->opening = opening.emplace(open_by, c);
    if (refusing_calls) c->guard.refuse_new_calls();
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

// Sends what `p` has pending (flush); a kernel pipe it has emptied goes
// back to the idle ones. False when the destination failed.
bool Http2Relay::Loop::send_on(Pipe& p) {
  const bool ok = flush(p);
  if (ok) give_back_pipe(p);
  return ok;
}

void Http2Relay::Loop::give_back_pipe(Pipe& p) {
  if (!p.kernel || p.in_pipe > 0) return;
  if (idle_pipes.size() < kIdlePipes) {
    idle_pipes.push_back(p.kernel);
    p.kernel = KernelPipe{};
  } else {
    p.kernel.close();
  }
}

// Moves up to `run` bytes, all of them the rest of a passed frame's
// payload, from `p`'s source into its kernel pipe. Only called with nothing
// pending and nothing unwalked in the buffer.
Http2Relay::Loop::Spliced Http2Relay::Loop::splice_in(Connection& c, Pipe& p, std::size_t run) {
  if (!p.kernel) {
    if (!idle_pipes.empty()) {
      p.kernel = idle_pipes.back();
      idle_pipes.pop_back();
    } else {
      int ends[2];
      if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return Spliced::Unable;  // no descriptors: copy this time
      p.kernel.read_end = ends[0];
      p.kernel.write_end = ends[1];
      ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);  // a refusal leaves the default size
      const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
      p.kernel.capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
    }
  }
  const std::size_t asked = std::min(run, p.kernel.capacity);
  for (;;) {
    const ssize_t n = ::splice(p.from, nullptr, p.kernel.write_end, nullptr, asked, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      c.guard.skip(p.side, static_cast<std::size_t>(n));
      p.in_pipe = static_cast<std::size_t>(n);
      return p.in_pipe < asked ? Spliced::Short : Spliced::Moved;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Spliced::Empty;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      p.no_splice = true;
      return Spliced::Unable;
    }
    return Spliced::Ended;  // the source's end, or its failure once its last bytes were read
  }
}

// Moves bytes along `p`: sends what is pending, then reads, walks and sends
// until the source has nothing more or the destination is full.
void Http2Relay::Loop::pump(Connection& c, Pipe& p) {
  Pipe& other = c.other(p);
  const Endpoint& source = &p == &c.up ? c.client_end : c.server_end;
  for (;;) {
    if (p.dead) return;
    if (!send_on(p)) {
      c.lose(p);
      return;
    }
    if (p.pending()) return;  // wait until the destination takes more
    if (p.ended) {
      // Either peer closing ends the connection, once what it sent is on.
      c.failed = true;
      return;
    }
    if (!c.may_read(p)) return;
    const std::size_t run = c.guard.passing_bytes(p.side);
    if (run >= kSpliceFrom && !p.no_splice && p.filled == p.walked) {
      const Spliced spliced = splice_in(c, p, run);
      if (spliced == Spliced::Empty) {
        give_back_pipe(p);  // not held while the connection idles
        return;
      }
      if (spliced == Spliced::Ended) {
        p.ended = true;
        continue;
      }
      // As after a short read below.
      if (spliced == Spliced::Short && !source.hung_up) {
        if (!send_on(p)) c.lose(p);
        return;
      }
      if (spliced != Spliced::Unable) continue;
      // Unable: this time through the buffer.
    }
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
      const bool had_output = other.pending();
      c.guard.release(other.side, other.out);
      if (!had_output && other.pending() && !send_on(other)) c.lose(other);
      if (c.failed) return;
    }
    // A short read emptied the socket; epoll says when there is more. A
    // source that hung up is read to its end.
    if (static_cast<std::size_t>(n) < room && !source.hung_up) {
      if (!send_on(p)) c.lose(p);
      return;
    }
  }
}

void Http2Relay::Loop::update_interest(Connection& c) {
  if (c.opening && c.guard.client_opened()) {
    opening.erase(*c.opening);
    c.opening.reset();
  }
  const bool up_reads = c.may_read(c.up);
  const bool down_reads = c.may_read(c.down);
  set_interest(c.client_end, (up_reads ? EPOLLIN : 0u) | (c.down.pending() ? EPOLLOUT : 0u));
  set_interest(c.server_end, (down_reads ? EPOLLIN : 0u) | (c.up.pending() ? EPOLLOUT : 0u));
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
  c->up.kernel.close();
  c->down.kernel.close();
  if (c->opening) opening.erase(*c->opening);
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
      sigset_t pipe_signal;  // see discard_sigpipe
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      loop->run();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return std::unique_ptr<Http2Relay>(new Http2Relay(std::move(loop)));
}

Http2Relay::~Http2Relay() { retire(); }

std::expected<int, int> Http2Relay::adopt(int client, std::chrono::steady_clock::time_point open_by) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    ::close(client);
    return std::unexpected(error);
  }
  // Either end's send buffer bounds what one write into the pair, and one
  // splice out of it, can move: at the default (about 200 kB) a 64 MiB
  // reply costs gRPC and the relay some 300 calls each. Larger, where the
  // system allows it; a refusal keeps the default.
  for (int end : pair) ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kPairSendBuffer, sizeof kPairSendBuffer);
  {
    std::lock_guard lock(loop_->mutex);
    loop_->arriving.push_back(Loop::Arrival{client, pair[0], open_by});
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
