// Http2Relay: the hop between every accepted client connection and gRPC
// C++, so that a call announcing a message over the limit is refused at its
// length prefix instead of being buffered by gRPC (http2_prefix_guard.h
// says why and how). Each client socket is paired with one end of a Unix
// socket pair whose other end gRPC serves; bytes are copied between the two
// through the connection's guard.
//
// Costs and bounds: one thread per server, whatever the number of
// connections (epoll, non-blocking sockets, partial reads and writes
// resumed where they stopped). Per connection two buffers of
// kBufferSize, grown only to hold one whole DATA frame in which a prefix
// may end (at most the largest frame gRPC accepts) and shrunk back after.
// The rest of a long frame that passes (its prefixes already checked at
// its header) is spliced through a kernel pipe of at most 1 MiB instead,
// with no copy through user space; a direction holds a pipe only while
// bytes wait in it. A direction reads only once what it read before is
// sent on, so a peer that does not read holds the other back instead of
// filling memory.
//
// A connection whose client has not sent the whole HTTP/2 preface and its
// first SETTINGS frame by the time `adopt` names (the listener's bound for
// silent connections, counted from the accept) is closed: gRPC C++ serves
// a connection handed over by descriptor without any handshake timeout, so
// a client that stops halfway through the preface would otherwise hold
// three descriptors for ever.
//
// From `retire` on (the listener's stop, before the server's shutdown
// starts), a call a client opens on a connection still relayed is answered
// here with status 14 (Unavailable, "server shutting down") instead of
// reaching gRPC, which would cancel it.
//
// Ownership and threads: owned by the server's listener (grpc_listener.h),
// which calls `adopt` from its accept thread. The relay's thread keeps the
// relay alive on its own: after `retire` (the listener's stop) it goes on
// relaying the open connections, which a server draining its calls still
// needs, and ends once gRPC or the clients have closed the last of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace tavrel::wire {

class Http2Relay {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Starts the relay's thread; `message_limit` is the largest message a
  // gRPC prefix may announce. Fails with the OS's reason.
  static std::expected<std::unique_ptr<Http2Relay>, std::string> start(std::size_t message_limit);

  Http2Relay(const Http2Relay&) = delete;
  Http2Relay& operator=(const Http2Relay&) = delete;
  // Retires the relay (see retire).
  ~Http2Relay();

  // Takes over `client`, a connected socket, and returns the descriptor gRPC
  // is to serve for it (non-blocking, close-on-exec); the connection is
  // closed at `open_by` unless its client has opened HTTP/2 by then. On
  // failure (no descriptors left) `client` is closed and the errno is
  // returned.
  std::expected<int, int> adopt(int client, std::chrono::steady_clock::time_point open_by);

  // No more connections will be adopted. Idempotent.
  void retire();

  struct Loop;

 private:
  explicit Http2Relay(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<Loop> loop_;
};

}  // namespace tavrel::wire
