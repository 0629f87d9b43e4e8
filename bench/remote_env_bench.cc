// Loopback figures of RemoteEnv against the real environment service, each
// read against what the framework alone costs, in one run:
//   - step of 1 lane with a float32[8] Box observation and action, and step
//     of 16 lanes of 84x84x3 uint8 Box observations with a Discrete(4)
//     action: steps per second and p50/p99 latency, next to a bare grpc++
//     stream whose request and reply have the encoded sizes of a real step
//     request and reply;
//   - reset of one lane whose uint8 observation is 64 MiB: observation bytes
//     per second, next to libprotobuf serialize + parse of the same
//     JoinResponse.
//
// The backend hands out preallocated observations and does no per-step
// work, so the figures show the transport and the codec. The real sizes are
// taken from a probe: a second server with the same backend, driven over a
// raw Join call with the requests RemoteEnv builds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/runtime.h"
#include "echo_baseline.h"
#include "env/build_env_service.h"
#include "env/join_request_handler_handles.h"
#include "env/remote_env.h"
#include "env/remote_env_requests.h"
#include "env/served_env.h"
#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "tavrel/env/v1/env.pb.h"
#include "wire/contract_conversion.h"
#include "wire/env_pb.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_options.h"
#include "wire/leaf_codec.h"
#include "wire/proto_message.h"
#include "wire/service_router.h"

namespace tb = tavrel::base;
namespace te = tavrel::env;
namespace ts = tavrel::spaces;
namespace tw = tavrel::wire;
namespace env_pb = tw::env_pb;
using Clock = std::chrono::steady_clock;

namespace {

// ---- The backend ---------------------------------------------------------------

// One scenario: the spaces, the lane count, and the observation and action
// every lane uses.
struct Scenario {
  std::string id;
  std::uint64_t lanes = 1;
  ts::SpaceSpec observation_space;
  ts::SpaceSpec action_space;
  ts::ValueTree observation;
  ts::ValueTree action;
};

ts::ValueTree box_of(std::vector<std::byte> bytes, std::vector<std::int64_t> shape, ts::DType dtype) {
  return ts::ValueTree::tensor(std::move(*ts::tensor_from_vec(std::move(bytes), std::move(shape), dtype)));
}

ts::ValueTree float_box(std::size_t count) {
  std::vector<std::byte> bytes(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float v = 0.25f * static_cast<float>(i);
    std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
  }
  return box_of(std::move(bytes), {static_cast<std::int64_t>(count)}, ts::DType::Float32);
}

ts::ValueTree byte_box(std::vector<std::int64_t> shape) {
  std::size_t count = 1;
  for (auto d : shape) count *= static_cast<std::size_t>(d);
  std::vector<std::byte> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(i * 31u);
  return box_of(std::move(bytes), std::move(shape), ts::DType::Uint8);
}

Scenario small_float_scenario() {
  auto space = *ts::box_spec({8}, ts::DType::Float32, ts::UniformBounds{-10.0, 10.0});
  return {"bench-f32x8", 1, space, space, float_box(8), float_box(8)};
}

Scenario image_scenario() {
  return {"bench-84x84x3", 16, *ts::box_spec({84, 84, 3}, ts::DType::Uint8, ts::IntUniformBounds{0, 255}),
          *ts::discrete_spec(4, 0, ts::DType::Int64), byte_box({84, 84, 3}), ts::ValueTree::discrete(1)};
}

constexpr std::size_t kLargeBytes = std::size_t{64} << 20;

Scenario large_reset_scenario() {
  return {"bench-64mib", 1, *ts::box_spec({4096, 4096, 4}, ts::DType::Uint8, ts::IntUniformBounds{0, 255}),
          *ts::discrete_spec(2, 0, ts::DType::Int64), byte_box({4096, 4096, 4}), ts::ValueTree::discrete(0)};
}

// Answers every operation with copies of one preallocated observation per
// lane; a copy shares the tensor's storage, so no step touches the bytes.
class FixedEnv final : public te::VectorEnv {
 public:
  explicit FixedEnv(const Scenario& scenario)
      : observation_space_(scenario.observation_space),
        action_space_(scenario.action_space),
        observations_(scenario.lanes, scenario.observation),
        rewards_(scenario.lanes, 1.0),
        flags_(scenario.lanes, false) {}

  std::uint64_t num_envs() const override { return observations_.size(); }
  const ts::SpaceSpec& observation_space() const override { return observation_space_; }
  const ts::SpaceSpec& action_space() const override { return action_space_; }
  tw::JoinTiming& phase_timings() override { return timings_; }

  asio::awaitable<te::BackendResult<te::VectorReset>> reset(std::vector<std::uint64_t>, std::optional<tw::InfoMap>,
                                                            std::vector<std::int32_t>, std::int64_t) override {
    te::VectorReset result;
    result.observations = observations_;
    co_return result;
  }

  asio::awaitable<te::BackendResult<te::VectorStep>> step(std::vector<ts::ValueTree>, std::int64_t) override {
    te::VectorStep result;
    result.observations = observations_;
    result.rewards = rewards_;
    result.terminated = flags_;
    result.truncated = flags_;
    co_return result;
  }

  asio::awaitable<te::BackendResult<te::RenderFrame>> render(std::optional<std::uint32_t>, std::int64_t) override {
    co_return te::RenderFrame{};
  }

  asio::awaitable<te::BackendResult<std::vector<te::EpisodeRecord>>> close() override {
    co_return std::vector<te::EpisodeRecord>{};
  }

 private:
  ts::SpaceSpec observation_space_;
  ts::SpaceSpec action_space_;
  tw::JoinTiming timings_;
  std::vector<ts::ValueTree> observations_;
  std::vector<double> rewards_;
  std::vector<bool> flags_;
};

// ---- Serving it ------------------------------------------------------------------

// The real environment service around a FixedEnv on a free loopback port,
// its calls on `runtime`. Members are declared so that the listener goes
// before the server it feeds, and the server before the router its calls
// belong to.
struct ServedBench {
  std::unique_ptr<tw::ServiceRouter> router;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<tw::GrpcListener> listener;
  tw::Lifecycle lifecycle = tw::lifecycle_new();
  int port = 0;

  tw::Endpoint endpoint() const { return tw::UrlEndpoint{"127.0.0.1:" + std::to_string(port)}; }
  void stop() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
};

std::optional<ServedBench> serve(tb::Runtime& runtime, const Scenario& scenario) {
  tw::EnvContract contract;
  contract.id = scenario.id;
  contract.observation_space = scenario.observation_space;
  contract.action_space = scenario.action_space;
  contract.num_envs = scenario.lanes;
  contract.autoreset_mode = tw::kAutoresetNextStep;
  auto env = std::make_shared<te::Guarded<te::ServedEnv>>(std::make_unique<FixedEnv>(scenario), contract);
  ServedBench served;
  served.router = std::make_unique<tw::ServiceRouter>(runtime.executor());
  served.router->add(
      te::build_env_service({}, std::move(env), served.lifecycle, std::nullopt, te::EnvVariant::Vectorized));
  auto started = tw::start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = served.router.get(), .services = {}, .configure = {}});
  if (!started) return std::nullopt;
  served.server = std::move(started->server);
  served.listener = std::move(started->listener);
  served.port = started->port;
  return served;
}

std::unique_ptr<tb::Runtime> bench_runtime() {
  return std::move(*tb::Runtime::create({.name_prefix = "bench", .worker_threads = 2}));
}

// ---- The probe of real message sizes ------------------------------------------

// What one reset and one step of a scenario look like on the wire.
struct WireSizes {
  std::size_t step_request = 0;
  std::size_t step_reply = 0;
  // The whole encoding of the reset reply, as the service sent it.
  std::vector<std::byte> reset_reply;
};

// Resets and steps every lane once over a raw Join call to a fresh server,
// with the requests RemoteEnv builds (fresh episode ids, the client's
// request id form), and measures their encodings and those of the replies.
std::optional<WireSizes> probe_sizes(const Scenario& scenario) {
  auto runtime = bench_runtime();
  auto served = serve(*runtime, scenario);
  if (!served) return std::nullopt;
  std::optional<WireSizes> sizes;
  {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served->port),
                                             grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
    auto [sender, receiver] = tb::make_bounded_channel<env_pb::JoinRequest>(4);
    auto opened = runtime->block_on(tw::bidi_call<env_pb::JoinResponse, env_pb::JoinRequest>(
        channel, tw::EnvServiceMessages::kJoinPath, {}, std::move(receiver)));
    if (opened && *opened) {
      auto replies = std::move((*opened)->message);
      std::vector<std::string> episode_ids(scenario.lanes);
      env_pb::JoinRequest reset;
      reset.request_id = "grpc-req-1";
      reset.kind = te::reset_request_new(std::nullopt, {}, {}, te::mint_reset_episode_ids(episode_ids, {}), 0);
      std::vector<ts::ValueTree> actions(scenario.lanes, scenario.action);
      env_pb::JoinRequest step;
      step.request_id = "grpc-req-2";
      step.kind = te::step_request_new(*tw::encode_space_value(actions, scenario.action_space), episode_ids, 0);
      const std::size_t step_request_bytes = env_pb::encode_join_request(step).size();
      // The channel holds both, so neither send waits.
      const bool queued =
          sender.try_send(std::move(reset)).has_value() && sender.try_send(std::move(step)).has_value();
      auto reset_reply = runtime->block_on(replies.next());
      auto step_reply = runtime->block_on(replies.next());
      if (queued && reset_reply && *reset_reply && **reset_reply && step_reply && *step_reply && **step_reply &&
          (***reset_reply).kind.index() == 1 && (***step_reply).kind.index() == 2) {
        sizes.emplace();
        sizes->step_request = step_request_bytes;
        sizes->step_reply = tw::proto::encode_to_vector(***step_reply).size();
        sizes->reset_reply = tw::proto::encode_to_vector(***reset_reply);
      }
      sender = tb::make_bounded_channel<env_pb::JoinRequest>(1).first;  // ends our side of the stream
    }
  }
  served->stop();
  runtime->shutdown();
  return sizes;
}

// The probe's figures for `scenario`, taken once per run so that a RemoteEnv
// case and its baseline use the same sizes; nullptr when the probe failed.
const WireSizes* wire_sizes(const Scenario& scenario) {
  static std::map<std::string, std::optional<WireSizes>> probed;
  auto found = probed.find(scenario.id);
  if (found == probed.end()) found = probed.emplace(scenario.id, probe_sizes(scenario)).first;
  return found->second ? &*found->second : nullptr;
}

// ---- The bare baseline with asymmetric sizes -------------------------------------

// Bare grpc++ server side: answers every message on the stream with one
// fixed reply of the size a real reply has, so a step whose reply is far
// larger than its request is compared with a stream carrying the same bytes
// each way.
class SizedReplyService final : public grpc::CallbackGenericService {
 public:
  explicit SizedReplyService(std::size_t reply_bytes) : reply_(std::string(reply_bytes, '\x5a')) {}

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new tavrel::bench::AnsweringReactor(reply_);
  }

  grpc::Slice reply_;
};

// `iterations` round trips of a `request_bytes` request answered by a
// `reply_bytes` reply, after `warm_ups` untimed ones; all zero on failure.
tavrel::bench::EchoFigures run_sized_echo(std::size_t request_bytes, std::size_t reply_bytes, int iterations,
                                          int warm_ups = 10) {
  SizedReplyService service(reply_bytes);
  return tavrel::bench::run_bare_round_trips(service, request_bytes, iterations, warm_ups);
}

// ---- Reporting -------------------------------------------------------------------

void report(benchmark::State& state, const tavrel::bench::EchoFigures& figures) {
  state.counters["per_s"] = figures.per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.SetItemsProcessed(figures.round_trips);
}

void report_sizes(benchmark::State& state, const WireSizes& sizes) {
  state.counters["request_bytes"] = static_cast<double>(sizes.step_request);
  state.counters["reply_bytes"] = static_cast<double>(sizes.step_reply);
}

// ---- A served, connected RemoteEnv ----------------------------------------------

// Skips the benchmark with `why`; false, for the bodies below to return.
bool skip(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  return false;
}

// Serves `scenario`, connects a RemoteEnv and resets it once, then runs
// `body(runtime, remote)`, which times its iterations and returns false
// once it has skipped the benchmark; closes the handle and stops the server
// after it.
template <class Body>
void with_remote(benchmark::State& state, const Scenario& scenario, Body body) {
  auto runtime = bench_runtime();
  auto served = serve(*runtime, scenario);
  if (!served) return state.SkipWithError("server did not start");
  {
    auto connected = runtime->block_on(te::RemoteEnv::connect(served->endpoint()));
    if (!connected || !*connected) return state.SkipWithError("connect failed");
    te::RemoteEnv remote = std::move(**connected);
    auto reset = runtime->block_on(remote.reset(std::nullopt, {}, {}, 0));
    if (!reset || !*reset) return state.SkipWithError("reset failed");
    if (!body(*runtime, remote)) return;
    auto closed = runtime->block_on(remote.close());
    if (!closed || !*closed) return state.SkipWithError("close failed");
  }
  served->stop();
  runtime->shutdown();
}

// ---- Step ------------------------------------------------------------------------

// Steps every lane of a served `scenario` once per benchmark iteration,
// timing each step.
void remote_step(benchmark::State& state, const Scenario& scenario) {
  const WireSizes* sizes = wire_sizes(scenario);
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  with_remote(state, scenario, [&](tb::Runtime& runtime, te::RemoteEnv& remote) {
    const std::vector<ts::ValueTree> actions(scenario.lanes, scenario.action);
    for (int i = 0; i < 10; ++i) {
      auto warm = runtime.block_on(remote.step(actions, 0));
      if (!warm || !*warm) return skip(state, "step failed");
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    auto begin = Clock::now();
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto reply = runtime.block_on(remote.step(actions, 0));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!reply || !*reply) return skip(state, "step failed");
    }
    report(state, tavrel::bench::echo_figures_of(micros, Clock::now() - begin));
    report_sizes(state, *sizes);
    return true;
  });
}

// The bare stream with the real step's request and reply sizes.
void bare_step(benchmark::State& state, const Scenario& scenario, int iterations) {
  const WireSizes* sizes = wire_sizes(scenario);
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  tavrel::bench::EchoFigures figures;
  for (auto _ : state) figures = run_sized_echo(sizes->step_request, sizes->step_reply, iterations);
  if (figures.round_trips == 0) return state.SkipWithError("bare echo failed");
  report(state, figures);
  report_sizes(state, *sizes);
}

constexpr int kSmallSteps = 5000;
constexpr int kImageSteps = 1000;

void BM_RemoteEnvStep_1xF32x8(benchmark::State& state) { remote_step(state, small_float_scenario()); }
void BM_BareEcho_1xF32x8(benchmark::State& state) { bare_step(state, small_float_scenario(), kSmallSteps); }
void BM_RemoteEnvStep_16x84x84x3(benchmark::State& state) { remote_step(state, image_scenario()); }
void BM_BareEcho_16x84x84x3(benchmark::State& state) { bare_step(state, image_scenario(), kImageSteps); }

// ---- Large reset -----------------------------------------------------------------

// Resets a one-lane RemoteEnv whose observation is 64 MiB once per
// iteration; bytes are the observation's.
void BM_RemoteEnvReset_64MiB(benchmark::State& state) {
  with_remote(state, large_reset_scenario(), [&](tb::Runtime& runtime, te::RemoteEnv& remote) {
    for (auto _ : state) {
      auto reset = runtime.block_on(remote.reset(std::nullopt, {}, {}, 0));
      if (!reset || !*reset) return skip(state, "reset failed");
      const auto* tensor = (**reset).observations.at(0).as_tensor();
      if (tensor == nullptr || ts::tensor_nbytes(*tensor) != kLargeBytes) {
        return skip(state, "reset observation has the wrong size");
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
    return true;
  });
}

// The bare stream carrying a reply of the reset's size: the transport's own
// floor for a 64 MiB message on loopback.
void BM_BareEcho_Reset_64MiB(benchmark::State& state) {
  const WireSizes* sizes = wire_sizes(large_reset_scenario());
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  tavrel::bench::EchoFigures figures;
  for (auto _ : state) figures = run_sized_echo(64, sizes->reset_reply.size(), 5, 1);
  if (figures.round_trips == 0) return state.SkipWithError("bare echo failed");
  state.counters["p50_ms"] = figures.p50_us / 1000.0;
  state.counters["bytes_per_second"] = figures.per_second * static_cast<double>(kLargeBytes);
}

// libprotobuf SerializeToString + ParseFromString of the very JoinResponse
// the service sent for that reset; bytes are the observation's, as above,
// and the message's whole encoding is reported beside them.
void BM_LibprotobufJoinResponse_64MiB(benchmark::State& state) {
  const WireSizes* sizes = wire_sizes(large_reset_scenario());
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  tavrel::env::v1::JoinResponse message;
  if (!message.ParseFromArray(sizes->reset_reply.data(), static_cast<int>(sizes->reset_reply.size()))) {
    return state.SkipWithError("libprotobuf refused the service's reply");
  }
  std::string encoded;
  tavrel::env::v1::JoinResponse parsed;
  for (auto _ : state) {
    encoded.clear();
    if (!message.SerializeToString(&encoded) || !parsed.ParseFromString(encoded)) {
      return state.SkipWithError("libprotobuf round trip failed");
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["message_bytes"] = static_cast<double>(encoded.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}

}  // namespace

BENCHMARK(BM_RemoteEnvStep_1xF32x8)->Iterations(kSmallSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcho_1xF32x8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvStep_16x84x84x3)->Iterations(kImageSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcho_16x84x84x3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvReset_64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho_Reset_64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibprotobufJoinResponse_64MiB)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
