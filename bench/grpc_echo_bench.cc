// Round trips of one small Join request/response on one bidirectional
// stream over loopback: through the project's adaptor and client call, and
// through a bare grpc++ generic echo server and client (the framework's
// floor) in the same run. Reports p50/p99 latency and messages per second.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "base/runtime.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_options.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace tw = tavrel::wire;
using Clock = std::chrono::steady_clock;

namespace {

// Echoes each Join request's id; Handshake and Shutdown are unused.
class EchoEnv final : public tw::EnvService {
 public:
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<tw::env_pb::HandshakeResponse>>> Handshake(
      tw::GrpcRequest<tw::env_pb::HandshakeRequest>) override {
    co_return tw::GrpcResponse<tw::env_pb::HandshakeResponse>{};
  }
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<JoinStream>>> Join(
      tw::GrpcRequest<tw::InboundStream<tw::env_pb::JoinRequest>> request) override {
    auto [sender, receiver] = tavrel::base::make_bounded_channel<JoinStreamItem>(64);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo(std::move(request.message), std::move(sender)), asio::detached);
    co_return tw::GrpcResponse<JoinStream>{{}, std::move(receiver)};
  }
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<tw::env_pb::ShutdownResponse>>> Shutdown(
      tw::GrpcRequest<tw::env_pb::ShutdownRequest>) override {
    co_return tw::GrpcResponse<tw::env_pb::ShutdownResponse>{};
  }

 private:
  static asio::awaitable<void> echo(tw::InboundStream<tw::env_pb::JoinRequest> inbound,
                                    tavrel::base::BoundedSender<JoinStreamItem> replies) {
    for (;;) {
      auto item = co_await inbound.next();
      if (!item || !*item) co_return;
      tw::env_pb::JoinResponse response;
      response.request_id = (*item)->request_id;
      if (!co_await replies.send(std::move(response))) co_return;
    }
  }
};

// Bare grpc++: echoes every message back on the same stream.
class BareEcho final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buffer_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        StartWrite(&buffer_);
      }
      void OnWriteDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::CANCELLED);
        StartRead(&buffer_);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buffer_;
    };
    return new Reactor();
  }
};

// Bare grpc++ client: one message out, one back, waited for on this thread.
class BareClient final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit BareClient(std::shared_ptr<grpc::Channel> channel) {
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, "/tavrel.env.v1.EnvService/Join", grpc::StubOptions(), this);
    StartCall();
  }
  void round_trip(const grpc::ByteBuffer& message) {
    {
      std::lock_guard lock(mutex_);
      pending_ = 2;
    }
    StartRead(&reply_);
    StartWrite(&message);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }
  void close() {
    StartWritesDone();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  void OnReadDone(bool) override { step(); }
  void OnWriteDone(bool) override { step(); }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void step() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) cv_.notify_all();
  }
  grpc::ClientContext context_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool done_ = false;
};

void report(benchmark::State& state, std::vector<double>& micros, Clock::duration total) {
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["msgs_per_s"] = static_cast<double>(micros.size()) / std::chrono::duration<double>(total).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

tw::env_pb::JoinRequest small_request(std::int64_t n) {
  tw::env_pb::JoinRequest request;
  request.request_id = "grpc-req-" + std::to_string(n);
  return request;
}

void BM_AdaptorEcho(benchmark::State& state) {
  auto runtime = std::move(*tavrel::base::Runtime::create({.name_prefix = "bench", .worker_threads = 2}));
  tw::ServiceRouter router(runtime->executor());
  router.add(tw::EnvServiceServer(std::make_shared<EchoEnv>()));
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &router, .services = {}, .configure = {}});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                           grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
  auto [sender, receiver] = tavrel::base::make_bounded_channel<tw::env_pb::JoinRequest>(32);
  auto opened = runtime->block_on(tw::bidi_call<tw::env_pb::JoinResponse>(
      channel, tw::EnvServiceMessages::kJoinPath, {}, std::move(receiver)));
  if (!opened || !*opened) return state.SkipWithError("join did not open");
  auto replies = std::move((*opened)->message);
  auto round_trip = [&](std::int64_t n) -> asio::awaitable<bool> {
    if (!co_await sender.send(small_request(n))) co_return false;
    auto item = co_await replies.next();
    co_return item && *item;
  };
  std::vector<double> micros;
  std::int64_t n = 0;
  auto begin = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ok = runtime->block_on(round_trip(++n));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok || !*ok) return state.SkipWithError("round trip failed");
  }
  report(state, micros, Clock::now() - begin);
  { auto closing = std::move(sender); }
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  runtime->shutdown();
}

void BM_BareGrpcEcho(benchmark::State& state) {
  BareEcho echo;
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &echo, .services = {}, .configure = {}});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                           grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
  auto client = std::make_unique<BareClient>(channel);
  std::vector<double> micros;
  std::int64_t n = 0;
  auto begin = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = tw::proto::encode_to_vector(small_request(++n));
    auto message = tw::byte_buffer_of(std::move(bytes));
    client->round_trip(message);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros, Clock::now() - begin);
  client->close();
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace

BENCHMARK(BM_AdaptorEcho)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGrpcEcho)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
