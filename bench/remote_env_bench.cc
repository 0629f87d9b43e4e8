// Loopback figures of RemoteEnv against the real environment service, each
// read against what the framework alone costs, in one run:
//   - step of 1 lane with a float32[8] Box observation and action, and step
//     of 16 lanes of 84x84x3 uint8 Box observations with a Discrete(4)
//     action: steps per second and p50/p99 latency, next to a bare grpc++
//     stream whose request and reply have the encoded sizes of a real step
//     request and reply, waited for two ways: by the callback API (a
//     condition variable woken from gRPC's threads) and by the caller
//     polling a completion queue of its own, as the engine's queued calls
//     wait;
//   - reset of one lane whose uint8 observation is 64 MiB: observation bytes
//     per second, next to the bare stream carrying a reply of that size
//     (both clients),
//     libprotobuf serialize + parse of the same JoinResponse, and a warm
//     memcpy of 64 MiB (the floor of any one copy of the observation);
//   - the client's gather of a received 64 MiB message of a thousand
//     slices into a reused buffer, against the same gather into fresh
//     huge-page-advised memory each time; and the whole client-side receive
//     of a float32 64 MiB reset (gather, decode, lane view or copy).
//
// The backend hands out preallocated observations and does no per-step
// work, so the figures show the transport and the codec. The real sizes are
// taken from a probe: a second server with the same backend, driven over a
// raw Join call with the requests RemoteEnv builds.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "base/runtime.h"
#include "base/shared_bytes.h"
#include "echo_baseline.h"
#include "polled_echo_client.h"
#include "remote_scenarios.h"
#include "env/remote/internal/remote_env_requests.h"
#include "env/remote/remote_env.h"
#include "env/server/env_server.h"
#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "tavrel/env/v1/env.pb.h"
#include "wire/contract_conversion.h"
#include "wire/env_pb.h"
#include "wire/grpc_byte_buffer.h"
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

using namespace tavrel::bench;

namespace {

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
// `reply_bytes` reply on one stream of a `Client` (echo_baseline.h's
// callback client or the caller-polled one), after `warm_ups` untimed ones;
// all zero on failure. The server is the same for both clients.
template <class Client>
tavrel::bench::EchoFigures run_sized_echo(std::size_t request_bytes, std::size_t reply_bytes, int iterations,
                                          int warm_ups = 10) {
  SizedReplyService service(reply_bytes);
  return tavrel::bench::run_bare_round_trips<Client>(service, request_bytes, iterations, warm_ups);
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
    auto connected = runtime->block_on(te::RemoteEnv::connect(endpoint_of(*served)));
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

// The bare stream with the real step's request and reply sizes, through
// a `Client` of either way of waiting.
template <class Client>
void bare_step(benchmark::State& state, const Scenario& scenario, int iterations) {
  const WireSizes* sizes = wire_sizes(scenario);
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  tavrel::bench::EchoFigures figures;
  for (auto _ : state) figures = run_sized_echo<Client>(sizes->step_request, sizes->step_reply, iterations);
  if (figures.round_trips == 0) return state.SkipWithError("bare echo failed");
  report(state, figures);
  report_sizes(state, *sizes);
}

constexpr int kSmallSteps = 5000;
constexpr int kImageSteps = 1000;

using tavrel::bench::BareEchoClient;
using tavrel::bench::PolledEchoClient;

void BM_RemoteEnvStep_1xF32x8(benchmark::State& state) { remote_step(state, small_float_scenario()); }
void BM_BareEcho_1xF32x8(benchmark::State& state) {
  bare_step<BareEchoClient>(state, small_float_scenario(), kSmallSteps);
}
void BM_PolledEcho_1xF32x8(benchmark::State& state) {
  bare_step<PolledEchoClient>(state, small_float_scenario(), kSmallSteps);
}
void BM_RemoteEnvStep_16x84x84x3(benchmark::State& state) { remote_step(state, image_scenario()); }
void BM_BareEcho_16x84x84x3(benchmark::State& state) {
  bare_step<BareEchoClient>(state, image_scenario(), kImageSteps);
}
void BM_PolledEcho_16x84x84x3(benchmark::State& state) {
  bare_step<PolledEchoClient>(state, image_scenario(), kImageSteps);
}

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

// The bare stream carrying a reply of the reset's size, through a `Client`
// of either way of waiting: the transport's own floor for a 64 MiB message
// on loopback.
template <class Client>
void bare_reset(benchmark::State& state) {
  const WireSizes* sizes = wire_sizes(large_reset_scenario());
  if (sizes == nullptr) return state.SkipWithError("size probe failed");
  tavrel::bench::EchoFigures figures;
  for (auto _ : state) figures = run_sized_echo<Client>(64, sizes->reset_reply.size(), 5, 1);
  if (figures.round_trips == 0) return state.SkipWithError("bare echo failed");
  state.counters["p50_ms"] = figures.p50_us / 1000.0;
  state.counters["bytes_per_second"] = figures.per_second * static_cast<double>(kLargeBytes);
}

void BM_BareEcho_Reset_64MiB(benchmark::State& state) { bare_reset<BareEchoClient>(state); }
void BM_PolledEcho_Reset_64MiB(benchmark::State& state) { bare_reset<PolledEchoClient>(state); }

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

// One copy of 64 MiB between two buffers already touched: what a reset
// would cost if moving the observation were a single copy into warm memory.
void BM_WarmMemcpy_64MiB(benchmark::State& state) {
  std::vector<std::byte> from(kLargeBytes, std::byte{1});
  std::vector<std::byte> to(kLargeBytes, std::byte{2});
  std::size_t round = 0;
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    from[round % kLargeBytes] = to[(round + 1) % kLargeBytes];
    ++round;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}

// ---- Gathering a received 64 MiB message ----------------------------------------

// A received buffer of the 64 MiB reset's shape: gRPC hands such a message
// over in about a thousand slices of up to 64 KiB.
grpc::ByteBuffer received_64mib() {
  constexpr std::size_t kSlice = 63 << 10;
  std::vector<std::byte> piece(kSlice);
  for (std::size_t i = 0; i < kSlice; ++i) piece[i] = static_cast<std::byte>(i * 131u);
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < kLargeBytes; at += kSlice) {
    slices.emplace_back(piece.data(), std::min(kSlice, kLargeBytes - at));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The receive path's gather as it runs on every large reply: the buffer a
// released message gave back is reused, so after the first round the bytes
// land in memory already faulted in.
void BM_Gather64MiB_Reused(benchmark::State& state) {
  grpc::ByteBuffer buffer = received_64mib();
  for (auto _ : state) {
    tb::SharedBytes gathered = tw::shared_bytes_of(buffer);
    benchmark::DoNotOptimize(gathered.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}

// The same gather into fresh huge-page-advised memory each time, given back
// to the kernel afterwards: what every large reply cost without the reuse.
void BM_Gather64MiB_FreshHugePages(benchmark::State& state) {
  grpc::ByteBuffer buffer = received_64mib();
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t rounded = (kLargeBytes + kHuge - 1) / kHuge * kHuge;
  for (auto _ : state) {
    std::vector<grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) return state.SkipWithError("dump failed");
    auto* joined = static_cast<std::byte*>(std::aligned_alloc(kHuge, rounded));
    if (joined == nullptr) return state.SkipWithError("allocation failed");
    madvise(joined, rounded, MADV_HUGEPAGE);
    std::size_t at = 0;
    for (const auto& slice : slices) {
      std::memcpy(joined + at, slice.begin(), slice.size());
      at += slice.size();
    }
    benchmark::DoNotOptimize(joined);
    benchmark::ClobberMemory();
    std::free(joined);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}

// The client's whole receive of a one-lane reset whose observation is a
// float32 Box of 64 MiB, from a thousand slices: gather, decode the reply,
// decode the lane. The lane is a view of the gathered buffer when its slab
// lies at a 4-byte boundary there, else it is copied once more.
void BM_ReceiveFloatReset64MiB(benchmark::State& state) {
  const std::int64_t elements = static_cast<std::int64_t>(kLargeBytes / 4);
  const ts::SpaceSpec spec{{elements}, ts::BoxKind{ts::UnboundedBounds{}}, ts::DType::Float32};
  std::vector<std::byte> floats(kLargeBytes);
  for (std::size_t i = 0; i < floats.size(); i += 4) {
    const float f = 0.25f * static_cast<float>(i % 4096);
    std::memcpy(floats.data() + i, &f, sizeof f);
  }
  env_pb::ResetResponse reset;
  reset.observation = tw::spaces_pb::SpaceValue{{tb::SharedBytes::from_vector(std::move(floats))}};
  env_pb::JoinResponse reply;
  reply.kind = std::move(reset);
  reply.request_id = "req-1";
  reply.user_ns = 1'234'567;
  const std::vector<std::byte> encoded = tw::proto::encode_to_vector(reply);
  constexpr std::size_t kSlice = 63 << 10;
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < encoded.size(); at += kSlice) {
    slices.emplace_back(encoded.data() + at, std::min(kSlice, encoded.size() - at));
  }
  grpc::ByteBuffer buffer(slices.data(), slices.size());
  std::int64_t views = 0;
  for (auto _ : state) {
    auto message = tw::proto::decode_message<env_pb::JoinResponse>(tw::shared_bytes_of(buffer));
    if (!message) return state.SkipWithError("decode failed");
    const auto& observation = std::get<env_pb::ResetResponse>(message->kind).observation;
    auto lanes = tw::decode_space_value(observation, spec, 1);
    if (!lanes || lanes->size() != 1) return state.SkipWithError("lane decode failed");
    views += (*lanes)[0].as_tensor()->storage().kind() == ts::Storage::Kind::Adopted ? 1 : 0;
  }
  state.counters["views"] = static_cast<double>(views) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}

}  // namespace

BENCHMARK(BM_RemoteEnvStep_1xF32x8)->Iterations(kSmallSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcho_1xF32x8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolledEcho_1xF32x8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvStep_16x84x84x3)->Iterations(kImageSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcho_16x84x84x3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolledEcho_16x84x84x3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvReset_64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho_Reset_64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolledEcho_Reset_64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibprotobufJoinResponse_64MiB)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmMemcpy_64MiB)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather64MiB_Reused)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather64MiB_FreshHugePages)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveFloatReset64MiB)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
