// Loopback round trips of EnvClient::step for one lane with a float32[8]
// action and observation, against the bare grpc++ echo of a message of the
// same encoded size, in one run. Reports round trips per second and p50/p99
// latency for both.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/runtime.h"
#include "echo_baseline.h"
#include "env/client/env_client.h"
#include "wire/grpc_server_options.h"
#include "wire/handshake.h"
#include "wire/service_adaptor.h"
#include "wire/service_router.h"

namespace te = tavrel::env;
namespace tw = tavrel::wire;
namespace env_pb = tw::env_pb;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes the payload in both directions: 8 floats of 4 bytes make a 32-byte leaf, in the request's
// action and in the reply's observation.
constexpr std::size_t kFloats = 8;

// Holds 0, 0.25 and so on up to 1.75. Each call allocates a fresh buffer, and both the client's
// request and the server's reply do so inside the timed round trip.
tavrel::base::SharedBytes float_leaf() {
  std::vector<std::byte> bytes(kFloats * sizeof(float));
  for (std::size_t i = 0; i < kFloats; ++i) {
    const float v = 0.25f * static_cast<float>(i);
    // Copies the float's bytes in host order; memcpy avoids accessing the byte buffer through a
    // float pointer.
    std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
  }
  return tavrel::base::SharedBytes::from_vector(std::move(bytes));
}

// Shared by the timed step and by the size calculation in BM_BareEchoSameSize, so a change to the
// action here moves both sides of the comparison together.
env_pb::StepRequest step_request() {
  env_pb::StepRequest step;
  step.action.emplace().leaves.push_back(float_leaf());
  return step;
}

// Answers Handshake with a one-lane contract and every step with a one-lane
// reply carrying a float32[8] observation; the floor of the service side.
class StepEnv final : public tw::EnvService {
 public:
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<env_pb::HandshakeResponse>>> Handshake(
      tw::GrpcRequest<env_pb::HandshakeRequest>) override {
    env_pb::HandshakeResponse reply;
    reply.base.emplace().compatible = true;
    reply.base->supported_workflow_editions = {std::string(tw::kWorkflowEdition)};
    reply.env_contract.emplace().num_envs = 1;
    reply.env_contract->spec.emplace();
    reply.env_contract->spec->observation_space.emplace();
    reply.env_contract->spec->action_space.emplace();
    co_return tw::GrpcResponse<env_pb::HandshakeResponse>{{}, std::move(reply)};
  }
  // Returns the receiving end at once while the detached serve coroutine fills the channel. The
  // inbound stream and the sender are moved into that coroutine, because the request is gone by
  // the time it runs on.
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<JoinReplies>>> Join(
      tw::GrpcRequest<tw::InboundStream<env_pb::JoinRequest>> request) override {
    auto [sender, receiver] = tavrel::base::make_bounded_channel<JoinStreamItem>(64);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serve(std::move(request.message), std::move(sender)), asio::detached);
    co_return tw::GrpcResponse<JoinReplies>{{}, std::move(receiver)};
  }
  asio::awaitable<tw::GrpcResult<tw::GrpcResponse<env_pb::ShutdownResponse>>> Shutdown(
      tw::GrpcRequest<env_pb::ShutdownRequest>) override {
    co_return tw::GrpcResponse<env_pb::ShutdownResponse>{};
  }

 private:
  // Sends one reply per request, in order, until the inbound stream yields nothing more or a send
  // fails.
  static asio::awaitable<void> serve(tw::InboundStream<env_pb::JoinRequest> inbound,
                                     tavrel::base::BoundedSender<JoinStreamItem> replies) {
    for (;;) {
      auto next = inbound.next();
      auto item = co_await std::move(next);
      // Both levels of the result are tested before the double dereference below; either one being
      // empty ends the loop.
      if (!item || !*item) co_return;
      env_pb::JoinResponse response;
      response.request_id = (*item)->request_id;
      env_pb::StepResponse step;
      step.observation.emplace().leaves.push_back(float_leaf());
      // One reward and one byte in each mask match the num_envs of 1 given in the handshake. Zero
      // mask bytes mark the lane as neither terminated nor truncated.
      step.rewards = {1.0};
      step.terminated_mask = tavrel::base::SharedBytes::from_vector(std::vector<std::byte>{std::byte{0}});
      step.truncated_mask = tavrel::base::SharedBytes::from_vector(std::vector<std::byte>{std::byte{0}});
      response.kind = std::move(step);
      auto send = replies.send(std::move(response));
      if (!co_await std::move(send)) co_return;
    }
  }
};

// Items come from round_trips, not from the iteration count, since the bare echo makes 5000 round
// trips inside a single iteration.
void report(benchmark::State& state, const tavrel::bench::EchoFigures& figures) {
  state.counters["per_s"] = figures.per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.SetItemsProcessed(figures.round_trips);
}

// The client lives in an inner block so that it is destroyed before the server shuts down. The
// runtime stops last because the router was built on its executor.
void BM_EnvClientStep(benchmark::State& state) {
  auto runtime = std::move(*tavrel::base::Runtime::create({.name_prefix = "bench", .worker_threads = 2}));
  tw::ServiceRouter router(runtime->executor());
  router.add(tw::EnvServiceServer(std::make_shared<StepEnv>()));
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .services = {}, .configure = {}, .router = &router});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  {
    auto connected = runtime->block_on(te::EnvClient::connect("127.0.0.1:" + std::to_string(started->port), ""));
    if (!connected || !*connected) return state.SkipWithError("connect failed");
    te::EnvClient client = std::move(**connected);
    auto shaken = runtime->block_on(client.handshake());
    if (!shaken || !*shaken) return state.SkipWithError("handshake failed");
    std::vector<double> micros;
    auto begin = Clock::now();
    // Each sample covers building the request, handing the coroutine to the runtime and waiting
    // for its result. The clock is read before push_back runs, so growth of the vector counts in
    // the total but not in a latency.
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto reply = runtime->block_on(client.step(step_request()));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!reply || !*reply) return state.SkipWithError("step failed");
    }
    // The elapsed time is worked out before the call, so sorting the samples is not part of it.
    // With 5000 samples, p50 is sorted element 2500 and p99 is element 4950.
    auto figures = tavrel::bench::echo_figures_of(micros, Clock::now() - begin);
    report(state, figures);
  }
  // Waits up to two seconds for open calls, then cancels those that remain.
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  runtime->shutdown();
}

// The bare echo with the step request's encoded size (the reply is of the
// same order; an echo is symmetric by construction).
void BM_BareEchoSameSize(benchmark::State& state) {
  env_pb::JoinRequest request;
  request.request_id = "grpc-req-1000";
  request.kind = step_request();
  // Only the length is used: the bare echo sends filler bytes of this size. The request id counts
  // towards it, so a longer id would make the baseline message larger.
  const std::size_t bytes = env_pb::encode_join_request(request).size();
  state.counters["message_bytes"] = static_cast<double>(bytes);
  tavrel::bench::EchoFigures figures;
  for (auto _ : state) figures = tavrel::bench::run_bare_echo(bytes, 5000);
  // Zero round trips is how run_bare_echo signals a failed start or stream.
  if (figures.round_trips == 0) return state.SkipWithError("bare echo failed");
  report(state, figures);
}

}  // namespace

// The 5000 iterations match the 5000 round trips of the bare echo, so both percentiles rest on
// equal sample counts. Real time is used because much of the work happens on other threads.
BENCHMARK(BM_EnvClientStep)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The single iteration includes starting and stopping the server, so compare the counters with the
// row above, not the time column.
BENCHMARK(BM_BareEchoSameSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
