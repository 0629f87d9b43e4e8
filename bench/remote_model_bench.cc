// remote_model_predict measured through the real model server on loopback
// (the client's Join stream and pump, gRPC, the server's Join scheduler,
// the engine) on a spec-less route of a constant worker:
//
// (a) horizon 1, 1 lane float32[8]: every call is one round trip; round
//     trips per second and p50 / p99 against a bare grpc++ stream whose
//     request and reply have the encoded sizes of that predict's Join
//     request and reply.
// (b) horizon 8 on a worker answering with 8-frame chunks: one round trip
//     in 8 calls, the other 7 served from the route's replay buffer; calls
//     per second and p50 / p99 per call, read against (a).
//
// Prints the figures as table rows.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "model/client/remote_model.h"
#include "model_bench_support.h"
#include "spaces/value_tree.h"
#include "wire/client_call.h"
#include "wire/contract_conversion.h"
#include "wire/leaf_codec.h"
#include "wire/proto_message.h"

namespace {

using namespace tavrel;
namespace pb = wire::model_pb;
using Clock = std::chrono::steady_clock;

wire::EnvContract box8_contract() {
  wire::EnvContract contract;
  contract.id = "Box8-v0";
  contract.observation_space = bench::box8();
  contract.action_space = bench::box8();
  contract.num_envs = 1;
  return contract;
}

// A connected, reset route on `port` with `horizon`; empty on a failure
// (printed).
std::optional<model::RemoteModel> open_route(base::Runtime& runtime, int port, std::uint32_t horizon) {
  auto connected = runtime.block_on(model::remote_model_connect("127.0.0.1:" + std::to_string(port), box8_contract()));
  if (!connected || !*connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected ? connected->error().message().c_str() : "runtime");
    return std::nullopt;
  }
  model::RemoteModel route = std::move(**connected);
  route.execution_horizon = horizon;
  model::remote_model_reset(route, 7);
  return route;
}

// `iterations` calls of remote_model_predict after `warm_ups` untimed
// ones: the time of each (µs) and of them all. Empty when a call fails.
std::pair<std::vector<double>, Clock::duration> timed_predicts(base::Runtime& runtime, model::RemoteModel& route,
                                                               int iterations, int warm_ups) {
  const spaces::ValueTree observation = spaces::ValueTree::tensor(bench::constant_tensor());
  return bench::timed_steps(runtime, iterations, warm_ups, [&]() -> asio::awaitable<bool> {
    auto predicting = model::remote_model_predict(route, observation);
    auto action = co_await std::move(predicting);
    if (!action) std::fprintf(stderr, "predict failed: %s\n", action.error().message().c_str());
    co_return action.has_value();
  });
}

// The Join request the route sent for its latest predict, and the reply it
// was given, rebuilt from the route's own fields and the reply's timing
// record: their encoded sizes.
std::pair<std::size_t, std::size_t> last_predict_sizes(const model::RemoteModel& route) {
  const std::string request_id = route.env_id() + ":predict:" + std::to_string(route.predict_counter());
  const pb::AdapterContext context{route.session_id(), route.env_id(), request_id};
  std::vector<spaces::ValueTree> lane{spaces::ValueTree::tensor(bench::constant_tensor())};

  pb::PredictRequest predict;
  predict.context = context;
  predict.observation = wire::encode_space_value(lane, bench::box8()).value();
  pb::EpisodeInfo episode;
  episode.episode_id = route.episode_id().value_or("");
  if (route.episode_seed()) episode.seed = static_cast<std::int64_t>(*route.episode_seed());
  predict.episode_info.push_back(std::move(episode));
  pb::JoinRequest request;
  request.kind = std::move(predict);
  request.request_id = request_id;

  pb::PredictResponse answer;
  answer.context = context;
  answer.actions.push_back(wire::encode_space_value(lane, bench::box8()).value());
  pb::JoinResponse reply;
  reply.kind = std::move(answer);
  reply.request_id = request_id;
  const wire::EndpointTiming timing = route.client().last_timing();
  const auto present = [](std::uint64_t ns) { return ns == 0 ? std::nullopt : std::optional<std::uint64_t>(ns); };
  reply.endpoint_total_ns = timing.endpoint_total_ns;
  reply.decode_ns = present(timing.decode_ns);
  reply.user_ns = present(timing.user_ns);
  reply.encode_ns = present(timing.encode_ns);
  reply.queue_ns = present(timing.queue_ns);
  reply.adapter_ns = present(timing.adapter_ns);
  if (timing.in_flight != 0) reply.in_flight = timing.in_flight;
  reply.held_episodes = timing.held_episodes;
  reply.held_state_bytes = timing.held_state_bytes;
  return {wire::proto::encode_to_vector(request).size(), wire::proto::encode_to_vector(reply).size()};
}

void close_route(base::Runtime& runtime, model::RemoteModel& route) {
  auto closed = runtime.block_on(model::remote_model_close(route));
  if (!closed || !*closed) std::fprintf(stderr, "close failed\n");
}

void print_row(const char* what, const std::string& sizes, const char* unit, const bench::EchoFigures& figures,
               const std::string& against) {
  std::printf("| %s | %s | %.0f %s | %.1f µs | %.1f µs | %s |\n", what, sizes.c_str(), figures.per_second, unit,
              figures.p50_us, figures.p99_us, against.c_str());
}

std::string ratio(double of, double to) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f x", to > 0 ? of / to : 0.0);
  return text;
}

}  // namespace

int main() {
  auto runtime = base::Runtime::create({.name_prefix = "bench-remote", .worker_threads = 2, .blocking_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  base::Runtime& rt = **runtime;
  constexpr int kRoundTrips = 5000;
  constexpr int kWarmUps = 100;
  constexpr std::uint32_t kHorizon = 8;

  // (a) one round trip per call.
  bench::EchoFigures single;
  std::size_t request_bytes = 0;
  std::size_t reply_bytes = 0;
  {
    bench::Server server(rt, std::make_shared<bench::ConstantWorker>(), std::nullopt);
    auto route = open_route(rt, server.port(), 1);
    if (!route) return 1;
    auto [micros, total] = timed_predicts(rt, *route, kRoundTrips, kWarmUps);
    if (micros.empty()) return 1;
    single = bench::echo_figures_of(micros, total);
    std::tie(request_bytes, reply_bytes) = last_predict_sizes(*route);
    close_route(rt, *route);
  }
  bench::SizedReplyService bare_service(reply_bytes);
  const bench::EchoFigures bare = bench::run_bare_round_trips(bare_service, request_bytes, kRoundTrips, kWarmUps);

  // (b) one round trip per kHorizon calls; as many round trips as (a).
  bench::EchoFigures chunked;
  bench::EchoFigures sending_calls;  // its per_second is round trips per second
  std::uint64_t worker_calls = 0;
  {
    auto worker = std::make_shared<bench::ConstantWorker>(bench::ConstantWorkerOptions{.chunks = true});
    bench::Server server(rt, worker, std::nullopt);
    auto route = open_route(rt, server.port(), kHorizon);
    if (!route) return 1;
    auto [micros, total] = timed_predicts(rt, *route, kRoundTrips * static_cast<int>(kHorizon),
                                          kWarmUps * static_cast<int>(kHorizon));
    if (micros.empty()) return 1;
    // Call 0 of every kHorizon sends (the warm-ups are whole chunks).
    std::vector<double> sending;
    for (std::size_t i = 0; i < micros.size(); i += kHorizon) sending.push_back(micros[i]);
    sending_calls = bench::echo_figures_of(sending, total);
    chunked = bench::echo_figures_of(micros, total);
    worker_calls = worker->spec_less_calls.load();
    close_route(rt, *route);
  }
  const std::uint64_t calls = static_cast<std::uint64_t>(kRoundTrips + kWarmUps) * kHorizon;
  if (worker_calls * kHorizon != calls) {
    std::fprintf(stderr, "(b): the worker was called %llu times for %llu predicts at horizon %u\n",
                 static_cast<unsigned long long>(worker_calls), static_cast<unsigned long long>(calls), kHorizon);
  }

  const std::string sizes = std::to_string(request_bytes) + " / " + std::to_string(reply_bytes);
  std::printf("| case | request / reply bytes | per second | p50 | p99 | against |\n|---|---|---|---|---|---|\n");
  print_row("(a) remote_model_predict, horizon 1, 1 lane float32[8]", sizes, "round trips", single,
            ratio(single.per_second, bare.per_second) + " of bare");
  print_row("bare grpc++ stream, same sizes", sizes, "round trips", bare, "1.00 x");
  print_row("(b) remote_model_predict, horizon 8, 8-frame chunks", "1 round trip per 8 calls", "calls", chunked,
            ratio(chunked.per_second, single.per_second) + " of (a)");
  print_row("(b), the 1 call in 8 that sends", "about " + std::to_string(request_bytes) + " / 8 frames", "round trips", sending_calls,
            ratio(sending_calls.per_second, single.per_second) + " of (a)");
  std::printf("\n(b): %llu worker calls for %llu predicts\n", static_cast<unsigned long long>(worker_calls),
              static_cast<unsigned long long>(calls));
  wire::wait_for_client_calls(std::chrono::seconds(5));
  return 0;
}
