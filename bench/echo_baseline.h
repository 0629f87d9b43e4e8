// The framework's floor for one-message round trips: a bare grpc++ generic
// (ByteBuffer) bidirectional echo server and client on loopback. Benchmarks
// of the system's own request paths run this with the same message size in
// the same binary, so their figures are read against what gRPC alone costs.
//
// Threads: the server's reactors run on gRPC's callback threads; the client
// waits on the calling thread for each reply (condition variable). The
// round-trip driver takes any client of the same shape (see
// polled_echo_client.h for one polling its own completion queue).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include "wire/grpc_client_call.h"
#include "wire/grpc_server_options.h"

namespace tavrel::bench {

// Round trips per second and the median / 99th percentile latency in µs.
struct EchoFigures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int round_trips = 0;
};

// Summarises per-round-trip latencies (µs; sorted in place) over `total`.
inline EchoFigures echo_figures_of(std::vector<double>& micros, std::chrono::steady_clock::duration total) {
  EchoFigures figures;
  if (micros.empty()) return figures;
  std::sort(micros.begin(), micros.end());
  figures.p50_us = micros[micros.size() / 2];
  figures.p99_us = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  figures.per_second = static_cast<double>(micros.size()) / std::chrono::duration<double>(total).count();
  figures.round_trips = static_cast<int>(micros.size());
  return figures;
}

// Bare grpc++ server side of one stream: answers every message read with one
// write, of the message itself or, when given, of a fixed reply (whose bytes
// are shared, not copied, per write).
class AnsweringReactor final : public grpc::ServerGenericBidiReactor {
 public:
  AnsweringReactor() { StartRead(&request_); }
  explicit AnsweringReactor(const grpc::Slice& reply) : reply_(&reply, 1), fixed_reply_(true) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    StartWrite(fixed_reply_ ? &reply_ : &request_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    StartRead(&request_);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  bool fixed_reply_ = false;
};

// Bare grpc++ server side: echoes every message back on the same stream.
class BareEchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new AnsweringReactor();
  }
};

// Bare grpc++ client: one message out, one back, waited for on this thread.
class BareEchoClient final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit BareEchoClient(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, "/tavrel.env.v1.EnvService/Join", grpc::StubOptions(), this);
    StartCall();
  }
  // Sends `message` and waits for its echo; false when the stream failed.
  bool round_trip(const grpc::ByteBuffer& message) {
    {
      std::lock_guard lock(mutex_);
      pending_ = 2;
      ok_ = true;
    }
    StartRead(&reply_);
    StartWrite(&message);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    return ok_;
  }
  // Half-closes and waits for the call to finish.
  void close() {
    StartWritesDone();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  void OnReadDone(bool ok) override { step(ok); }
  void OnWriteDone(bool ok) override { step(ok); }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void step(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok_ && ok;
    if (--pending_ == 0) cv_.notify_all();
  }
  grpc::ClientContext context_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool ok_ = true;
  bool done_ = false;
};

// Serves `service` on a free loopback port, makes `iterations` timed round
// trips of a `request_bytes` message on one stream of a `Client` (after
// `warm_ups` untimed ones) and returns the figures; all zero when the server
// could not start or the stream failed. `Client` is made from the channel
// and has `round_trip(message)` and `close()`: the callback client above, or
// the caller-polled one of polled_echo_client.h.
template <class Client = BareEchoClient>
EchoFigures run_bare_round_trips(grpc::CallbackGenericService& service, std::size_t request_bytes,
                                        int iterations, int warm_ups) {
  using Clock = std::chrono::steady_clock;
  auto started = wire::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &service, .services = {}, .configure = {}});
  if (!started) return {};
  EchoFigures figures;
  {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                             grpc::InsecureChannelCredentials(), wire::client_channel_arguments());
    Client client(channel);
    grpc::Slice slice(std::string(request_bytes, '\x5a'));
    grpc::ByteBuffer message(&slice, 1);
    bool ok = true;
    for (int i = 0; i < warm_ups && ok; ++i) ok = client.round_trip(message);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(std::max(iterations, 0)));
    auto begin = Clock::now();
    for (int i = 0; i < iterations && ok; ++i) {
      auto t0 = Clock::now();
      ok = client.round_trip(message);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto total = Clock::now() - begin;
    client.close();
    if (ok) figures = echo_figures_of(micros, total);
  }
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return figures;
}

// Starts a bare echo server on a free loopback port, makes `iterations`
// round trips of a `message_bytes` message (after a few warm-up ones) and
// returns the figures; all zero when the server could not start or the
// stream failed.
inline EchoFigures run_bare_echo(std::size_t message_bytes, int iterations) {
  BareEchoService echo;
  return run_bare_round_trips(echo, message_bytes, iterations, 10);
}

}  // namespace tavrel::bench
