// The model server's Join stream, measured through the real server on
// loopback (relay, gRPC, the Join scheduler, the engine lock, the engine)
// with a client on the system's own bidi_call:
//
// (a) one predict round trip: 1 lane, float32[8] observation, Box(8)
//     action, on a spec-less route of a native worker answering every call
//     with the same action; against a bare grpc++ stream whose request and
//     reply have the encoded sizes of that predict request and reply.
// (b) lane actions per second across G single-lane groups (G = 8, 32) on
//     a served route of a batching worker: one GroupedPredictRequest naming
//     G env ids (fused into one batch call), against G predicts on the same
//     G env ids sent together on one stream, all in flight at once.
//
// Prints the figures as table rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"
#include "base/runtime.h"
#include "model_bench_support.h"
#include "spaces/tensor.h"
#include "wire/client_call.h"
#include "wire/contract_conversion.h"
#include "wire/grpc_client_call.h"
#include "wire/leaf_codec.h"
#include "wire/proto_message.h"

namespace {

using namespace tavrel;
namespace pb = wire::model_pb;
using Clock = std::chrono::steady_clock;

using bench::box8;
using bench::constant_tensor;
using bench::kWidth;

// A float32[8] state observed and acted on as it is.
model::ServedRoute state_route() {
  model::ServedRoute route;
  adapters::StatePlan state;
  state.input_path = adapters::NodePath{{adapters::NodePathSegment(std::string("state"))}};
  state.pieces.push_back(adapters::StatePiece{});
  route.plan.observations.emplace_back(std::move(state));
  adapters::ActuatorPlan actuator;
  actuator.model_end = kWidth;
  route.plan.action.actuators.push_back(actuator);
  route.plan.action.model_width = kWidth;
  route.observation_space = box8();
  route.action_space = box8();
  route.input_hook = std::make_shared<adapters::NoCustomInputProvider>();
  route.action_hook = std::make_shared<adapters::UnchangedEncodingHooks>();
  return route;
}

pb::AdapterContext context_of(const std::string& env_id, std::string request_id) {
  return pb::AdapterContext{"bench-session", env_id, std::move(request_id)};
}

pb::JoinRequest resolve_request(const std::string& env_id) {
  wire::EnvContract contract;
  contract.id = "Box8-v0";
  contract.observation_space = box8();
  contract.action_space = box8();
  pb::ResolveAdapterRequest resolve;
  resolve.context = context_of(env_id, env_id + ":resolve");
  resolve.env_spec = wire::env_spec_to_wire(contract);
  resolve.execution_horizon = 1;
  pb::JoinRequest request;
  request.kind = std::move(resolve);
  request.request_id = env_id + ":resolve";
  return request;
}

// One lane observing float32[8] on `env_id`.
pb::PredictRequest predict_of(const std::string& env_id) {
  pb::PredictRequest predict;
  predict.context = context_of(env_id, env_id + ":predict");
  predict.episode_info.push_back(pb::EpisodeInfo{"episode-" + env_id, std::nullopt});
  std::vector<spaces::ValueTree> lanes{spaces::ValueTree::tensor(constant_tensor())};
  predict.observation = wire::encode_space_value(lanes, box8()).value();
  return predict;
}

pb::JoinRequest join_of(pb::JoinRequest::Kind kind, std::string request_id) {
  pb::JoinRequest request;
  request.kind = std::move(kind);
  request.request_id = std::move(request_id);
  return request;
}

// The client's side of one Join stream.
struct Stream {
  std::optional<base::BoundedSender<pb::JoinRequest>> requests;
  std::optional<wire::InboundStream<pb::JoinResponse>> replies;
  bool ok = true;

  asio::awaitable<void> send(pb::JoinRequest request) {
    auto sending = requests->send(std::move(request));
    if (!(co_await std::move(sending))) ok = false;
  }
  asio::awaitable<std::optional<pb::JoinResponse>> next() {
    auto reading = replies->next();
    auto item = co_await std::move(reading);
    if (!item || !*item) {
      ok = false;
      co_return std::nullopt;
    }
    co_return std::move(**item);
  }
};

Stream open_stream(base::Runtime& runtime, int port) {
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                           wire::client_channel_arguments());
  auto [tx, rx] = base::make_bounded_channel<pb::JoinRequest>(64);
  Stream stream;
  auto opened = runtime.block_on(wire::bidi_call<pb::JoinResponse, pb::JoinRequest>(
      channel, wire::ModelServiceMessages::kJoinPath, {}, std::move(rx)));
  if (!opened || !*opened) {
    stream.ok = false;
    return stream;
  }
  stream.requests.emplace(std::move(tx));
  stream.replies.emplace(std::move((*opened)->message));
  return stream;
}

// Resolves every id of `env_ids` on `stream`; false unless each is answered
// with a resolve reply.
bool resolve_all(base::Runtime& runtime, Stream& stream, const std::vector<std::string>& env_ids) {
  auto resolved = runtime.block_on([&]() -> asio::awaitable<bool> {
    for (const auto& id : env_ids) {
      co_await stream.send(resolve_request(id));
      auto reply = co_await stream.next();
      if (!reply || !std::holds_alternative<pb::ResolveAdapterResponse>(reply->kind)) co_return false;
    }
    co_return true;
  }());
  return resolved && *resolved;
}

// Ends `stream` and waits for its end.
void end_stream(base::Runtime& runtime, Stream& stream) {
  stream.requests.reset();
  (void)runtime.block_on([&]() -> asio::awaitable<void> {
    while (co_await stream.next()) {
    }
  }());
}

// Whether `reply` is an answer, not a model error (of the whole request or
// of one of its groups).
bool answered(const pb::JoinResponse& reply) {
  if (const auto* error = std::get_if<pb::ModelError>(&reply.kind)) {
    std::fprintf(stderr, "model error: %s\n", error->message.c_str());
    return false;
  }
  if (const auto* grouped = std::get_if<pb::GroupedPredictResponse>(&reply.kind)) {
    for (const auto& result : grouped->results) {
      if (!std::holds_alternative<pb::PredictResponse>(result.outcome)) {
        std::fprintf(stderr, "a group was not answered\n");
        return false;
      }
    }
  }
  return true;
}

// Round trips of `make()`'s requests on `stream`, each answered by
// `answers` replies: the time of each (µs), timed on the runtime, after
// `warm_ups` untimed ones. Empty when a reply is an error or missing.
template <class Make>
std::pair<std::vector<double>, Clock::duration> round_trips(base::Runtime& runtime, Stream& stream, Make make,
                                                            int answers, int iterations, int warm_ups) {
  return bench::timed_steps(runtime, iterations, warm_ups, [&]() -> asio::awaitable<bool> {
    for (auto& request : make()) co_await stream.send(std::move(request));
    for (int a = 0; a < answers; ++a) {
      auto reply = co_await stream.next();
      if (!reply || !answered(*reply)) co_return false;
    }
    co_return true;
  });
}

void print_row(const std::string& what, std::size_t request_bytes, std::size_t reply_bytes, const char* unit,
               double per_second, const bench::EchoFigures& figures) {
  std::printf("| %s | %zu / %zu | %.0f %s | %.0f µs | %.0f µs |\n", what.c_str(), request_bytes, reply_bytes,
              per_second, unit, figures.p50_us, figures.p99_us);
}

void predict_round_trip(base::Runtime& runtime) {
  constexpr int kIterations = 5000;
  std::size_t request_bytes = 0;
  std::size_t reply_bytes = 0;
  bench::EchoFigures join;
  {
    bench::Server server(runtime, std::make_shared<bench::ConstantWorker>(), std::nullopt);
    Stream stream = open_stream(runtime, server.port());
    if (!stream.ok || !resolve_all(runtime, stream, {"env-0"})) {
      std::fprintf(stderr, "(a): the stream or its resolve failed\n");
      return;
    }
    const pb::JoinRequest request = join_of(predict_of("env-0"), "env-0:predict");
    request_bytes = wire::proto::encode_to_vector(request).size();
    // The reply's size, from one predict answered before the timing.
    auto probe = runtime.block_on([&]() -> asio::awaitable<std::optional<pb::JoinResponse>> {
      co_await stream.send(request);
      co_return co_await stream.next();
    }());
    if (!probe || !*probe) return;
    reply_bytes = wire::proto::encode_to_vector(**probe).size();
    auto [micros, total] = round_trips(
        runtime, stream, [&] { return std::vector<pb::JoinRequest>{request}; }, 1, kIterations, 100);
    join = bench::echo_figures_of(micros, total);
    end_stream(runtime, stream);
  }
  bench::SizedReplyService bare(reply_bytes);
  const auto echo = bench::run_bare_round_trips(bare, request_bytes, kIterations, 100);
  print_row("Join predict, 1 lane float32[8], spec-less", request_bytes, reply_bytes, "predicts", join.per_second, join);
  print_row("bare grpc++ stream, same sizes", request_bytes, reply_bytes, "round trips", echo.per_second, echo);
}

void grouped_throughput(base::Runtime& runtime, std::size_t groups) {
  constexpr int kIterations = 1000;
  auto worker = std::make_shared<bench::ConstantWorker>(bench::ConstantWorkerOptions{.batching = true});
  bench::Server server(runtime, worker, state_route());
  Stream stream = open_stream(runtime, server.port());
  std::vector<std::string> env_ids;
  for (std::size_t g = 0; g < groups; ++g) env_ids.push_back("env-" + std::to_string(g));
  if (!stream.ok || !resolve_all(runtime, stream, env_ids)) {
    std::fprintf(stderr, "(b): the stream or its resolves failed\n");
    return;
  }
  std::vector<pb::PredictRequest> predicts;
  for (const auto& id : env_ids) predicts.push_back(predict_of(id));

  pb::GroupedPredictRequest grouped;
  grouped.groups = predicts;
  const pb::JoinRequest one = join_of(grouped, "grouped");
  auto [fused_us, fused_total] = round_trips(
      runtime, stream, [&] { return std::vector<pb::JoinRequest>{one}; }, 1, kIterations, 50);
  const auto fused = bench::echo_figures_of(fused_us, fused_total);
  if (worker->batch_calls.load() != static_cast<std::uint64_t>(kIterations + 50)) {
    std::fprintf(stderr, "(b): %llu batch calls for %d grouped predicts\n",
                 static_cast<unsigned long long>(worker->batch_calls.load()), kIterations + 50);
  }

  std::vector<pb::JoinRequest> separate;
  for (std::size_t g = 0; g < groups; ++g) separate.push_back(join_of(predicts[g], env_ids[g] + ":predict"));
  auto [apart_us, apart_total] = round_trips(
      runtime, stream, [&] { return separate; }, static_cast<int>(groups), kIterations, 50);
  const auto apart = bench::echo_figures_of(apart_us, apart_total);
  end_stream(runtime, stream);

  const double lanes = static_cast<double>(groups);
  const std::size_t one_bytes = wire::proto::encode_to_vector(one).size();
  const std::size_t each_bytes = wire::proto::encode_to_vector(separate.front()).size();
  std::printf("| G = %zu, one GroupedPredictRequest (fused) | %zu B | %.0f lane actions/s | %.0f µs | %.0f µs |\n",
              groups, one_bytes, fused.per_second * lanes, fused.p50_us, fused.p99_us);
  std::printf("| G = %zu, %zu predicts in flight | %zu x %zu B | %.0f lane actions/s | %.0f µs | %.0f µs |\n", groups,
              groups, groups, each_bytes, apart.per_second * lanes, apart.p50_us, apart.p99_us);
}

}  // namespace

int main() {
  auto runtime = base::Runtime::create({.name_prefix = "bench-join", .worker_threads = 2, .blocking_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  std::printf("| case | request / reply bytes | per second | p50 | p99 |\n|---|---|---|---|---|\n");
  predict_round_trip(**runtime);
  std::printf("\n| case | request bytes | lane actions per second | p50 per round | p99 per round |\n"
              "|---|---|---|---|---|\n");
  grouped_throughput(**runtime, 8);
  grouped_throughput(**runtime, 32);
  wire::wait_for_client_calls(std::chrono::seconds(5));
  return 0;
}
