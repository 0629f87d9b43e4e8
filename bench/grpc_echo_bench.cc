// Round trips of one small Join request/response on one bidirectional
// stream over loopback: through the project's adaptor and client call, and
// through the bare grpc++ generic echo server and client of echo_baseline.h
// (the framework's floor) in the same run. Reports p50/p99 latency and
// messages per second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/runtime.h"
#include "echo_baseline.h"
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
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<JoinReplies>>> Join(
      tw::GrpcRequest<tw::InboundStream<tw::env_pb::JoinRequest>> request) override {
    // The benchmark keeps one request in flight, so these 64 slots do not fill up.
    auto [sender, receiver] = tavrel::base::make_bounded_channel<JoinStreamItem>(64);
    auto executor = co_await asio::this_coro::executor;
    // The stream and the sender move into the coroutine's own frame, which lets it run on after
    // Join has returned.
    asio::co_spawn(executor, echo(std::move(request.message), std::move(sender)), asio::detached);
    co_return tw::GrpcResponse<JoinReplies>{{}, std::move(receiver)};
  }
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<tw::env_pb::ShutdownResponse>>> Shutdown(
      tw::GrpcRequest<tw::env_pb::ShutdownRequest>) override {
    co_return tw::GrpcResponse<tw::env_pb::ShutdownResponse>{};
  }

 private:
  // Sets only the request id and no reply kind, so the response stays about as small as the
  // request. Ends when the requests end or a reply can no longer be sent.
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

// Sorts the caller's samples in place. With no samples the counters are left out instead of
// showing zeros.
void report(benchmark::State& state, std::vector<double>& micros, Clock::duration total) {
  const auto figures = tavrel::bench::echo_figures_of(micros, total);
  if (figures.round_trips > 0) {
    state.counters["p50_us"] = figures.p50_us;
    state.counters["p99_us"] = figures.p99_us;
    state.counters["msgs_per_s"] = figures.per_second;
  }
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// The id grows with n, from 10 characters at 1 to 13 at 5000, so message sizes differ by a few
// bytes over a run.
tw::env_pb::JoinRequest small_request(std::int64_t n) {
  tw::env_pb::JoinRequest request;
  request.request_id = "grpc-req-" + std::to_string(n);
  return request;
}

// Opens one Join call and reuses it for every iteration, so connecting and opening the stream stay
// outside the timed loop.
void BM_AdaptorEcho(benchmark::State& state) {
  auto runtime = std::move(*tavrel::base::Runtime::create({.name_prefix = "bench", .worker_threads = 2}));
  tw::ServiceRouter router(runtime->executor());
  router.add(tw::EnvServiceServer(std::make_shared<EchoEnv>()));
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .services = {}, .configure = {}, .router = &router});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                           grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
  // The receiver becomes the call's outgoing request stream; the sender stays here to feed it.
  auto [sender, receiver] = tavrel::base::make_bounded_channel<tw::env_pb::JoinRequest>(32);
  auto opened = runtime->block_on(tw::bidi_call<tw::env_pb::JoinResponse>(
      channel, tw::EnvServiceMessages::kJoinPath, {}, std::move(receiver)));
  if (!opened || !*opened) return state.SkipWithError("join did not open");
  auto replies = std::move((*opened)->message);
  // The captured references live in the closure, not in the coroutine frame, so round_trip must
  // outlive each coroutine it makes. Here it is a named local and block_on waits for the result.
  auto round_trip = [&](std::int64_t n) -> asio::awaitable<bool> {
    if (!co_await sender.send(small_request(n))) co_return false;
    auto item = co_await replies.next();
    // True only when a reply arrived; its id is not compared with the one sent.
    co_return item && *item;
  };
  std::vector<double> micros;
  std::int64_t n = 0;
  auto begin = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The sample includes passing the coroutine to the runtime's threads and waking this one
    // again, a cost the bare client does not have in this form.
    auto ok = runtime->block_on(round_trip(++n));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok || !*ok) return state.SkipWithError("round trip failed");
  }
  // Runs before the stream is closed, so teardown does not count in the messages per second.
  report(state, micros, Clock::now() - begin);
  { auto closing = std::move(sender); }
  // By now the sender has been moved into a scope that ended at once, which closes the request
  // side, so the server need not wait for a stream still being fed. The runtime goes last because
  // the router uses its executor.
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  runtime->shutdown();
}

// Uses the same server starter and channel arguments as BM_AdaptorEcho, but with a generic service
// in place of the router and no runtime. The service is declared first so that it outlives the
// server that points to it.
void BM_BareGrpcEcho(benchmark::State& state) {
  tavrel::bench::BareEchoService echo;
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &echo, .services = {}, .configure = {}});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                           grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
  // The constructor already starts the call. gRPC calls back into this object until OnDone, so it
  // must not be destroyed before close() has returned.
  auto client = std::make_unique<tavrel::bench::BareEchoClient>(channel);
  std::vector<double> micros;
  std::int64_t n = 0;
  auto begin = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Encoding is timed because the adaptor path must also serialise each request. The reply stays
    // a raw buffer and is never decoded.
    auto bytes = tw::proto::encode_to_vector(small_request(++n));
    auto message = tw::byte_buffer_of(std::move(bytes));
    // gRPC reads the message through a pointer until the write is done. round_trip waits for both
    // the write and the read, so this local lives long enough.
    const bool ok = client->round_trip(message);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      // The failed stream still ends, so the client and server below are
      // closed as usual.
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (!state.error_occurred()) report(state, micros, Clock::now() - begin);
  // The half-close makes the server's next read fail, its reactor finishes with OK, and OnDone
  // here releases the wait. It comes before Shutdown so that no open stream holds the server up.
  client->close();
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace

// Both rows use the same fixed count, so their p99 is taken at the same rank, element 4950 of
// 5000.
BENCHMARK(BM_AdaptorEcho)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGrpcEcho)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
