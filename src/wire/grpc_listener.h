// GrpcListener: the listening socket of every gRPC server of the system,
// accepted by the project and handed to gRPC C++ one connection at a time.
//
// gRPC C++ 1.51's own acceptor gives up on its port for good after any
// accept failure other than EAGAIN, EINTR and ECONNABORTED: once the process
// has run out of descriptors ("Failed accept4: Too many open files") the
// server never accepts again, even after every connection has closed. This
// listener treats running out of descriptors or kernel memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) as a pause: it logs one WARN per episode, retries
// every kRetryInterval, and accepts again as soon as descriptors are free.
// Any other accept failure is retried the same way; the listener only stops
// when told to.
//
// Accepted sockets are made non-blocking, close-on-exec and TCP_NODELAY and
// given to the server through grpc::AddInsecureChannelFromFd (plain-text
// HTTP/2, as every server of the system speaks) as soon as the client has
// sent its first bytes: through the relay when one is given (http2_relay.h),
// which then serves the client's socket and hands gRPC its own, else
// directly. A connection that stays silent for the first-bytes
// timeout (120 s, gRPC's own handshake timeout) is closed without reaching
// gRPC, which would otherwise keep it, and its descriptor, for ever; so is
// one that spoke but has not sent the whole HTTP/2 preface and its first
// SETTINGS by then, counted from the same accept (the relay closes it; a
// connection handed to gRPC directly, without the relay, has only the
// first bound).
//
// Ownership and threads: one listener per server, owned beside it; the
// accept loop runs on a thread of its own from `start` to `stop`. `stop`
// (also run by the destructor) closes the socket and joins the thread, so
// the server must outlive the listener's stop: stop the listener before the
// server is destroyed, and before Shutdown when no connection may arrive
// during the drain.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/server.h>

#include "wire/http2_relay.h"

namespace tavrel::wire {

class GrpcListener {
 public:
  static constexpr std::chrono::milliseconds kRetryInterval{100};
  static constexpr std::chrono::milliseconds kFirstBytesTimeout{120'000};

  // Binds and listens on `address` ("host:port", "[v6]:port"; port 0 picks
  // a free port) with SO_REUSEADDR and without SO_REUSEPORT; an IPv6 socket
  // also takes IPv4 connections. A host that is not a numeric address is
  // resolved and the first address found is bound. Fails with the OS's
  // reason (or the resolver's) when the address cannot be bound.
  // `first_bytes_timeout` is shortened by tests only.
  static std::expected<std::unique_ptr<GrpcListener>, std::string> bind(
      std::string_view address, std::chrono::milliseconds first_bytes_timeout = kFirstBytesTimeout);

  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;
  ~GrpcListener();

  // The port bound.
  int port() const { return port_; }

  // Starts accepting connections for `server` (started, and alive until
  // stop has returned), each through `relay` when given. Once only.
  void start(grpc::Server* server, std::unique_ptr<Http2Relay> relay = nullptr);

  // Stops accepting: closes the listening socket (queued connections are
  // refused) and waits for the accept thread. Idempotent; any thread but the
  // accept thread.
  void stop();

 private:
  GrpcListener(int socket, int wake, int port, std::chrono::milliseconds first_bytes_timeout)
      : socket_(socket), wake_(wake), port_(port), first_bytes_timeout_(first_bytes_timeout) {}
  void accept_loop(grpc::Server* server);
  void serve_connection(grpc::Server* server, int fd, std::chrono::steady_clock::time_point open_by);

  std::mutex mutex_;  // guards the start/stop transitions
  int socket_;        // listening socket; closed by stop
  int wake_;          // eventfd that wakes the accept loop for stop
  int port_;
  std::chrono::milliseconds first_bytes_timeout_;
  bool stopped_ = false;
  std::unique_ptr<Http2Relay> relay_;  // set by start; retired with the listener
  bool relay_short_ = false;           // the relay could not take a connection lately
  std::thread thread_;
};

// Raises this process's soft open-file limit to its hard limit (capped by
// the kernel's per-process maximum), so a server is not held to a low
// default while the system allows more. Failures are ignored: the limit then
// stays as it was. Called at every server start; cheap and idempotent.
void raise_open_file_limit();

}  // namespace tavrel::wire
