// Cost of encoding one environment step reply of 64 lanes (an 84x84x3 uint8
// observation per lane, about 1.3 MB in one leaf slab, plus rewards, masks
// and lanes), against a plain memcpy of the same payload bytes into a fresh
// buffer: the encoder should stay close to the copy it cannot avoid.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "wire/env_pb.h"

namespace {

using namespace tavrel::wire;

constexpr std::size_t kLanes = 64;
constexpr std::size_t kObservationBytes = kLanes * 84 * 84 * 3;

env_pb::JoinResponse step_reply() {
  std::vector<std::byte> slab(kObservationBytes);
  for (std::size_t i = 0; i < slab.size(); ++i) slab[i] = static_cast<std::byte>(i * 31);
  env_pb::StepResponse step;
  step.observation = spaces_pb::SpaceValue{{tavrel::base::SharedBytes::from_vector(std::move(slab))}};
  std::vector<std::byte> terminated(kLanes), truncated(kLanes);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    step.rewards.push_back(0.25 * static_cast<double>(lane));
    step.env_indices.push_back(static_cast<std::uint32_t>(lane));
    terminated[lane] = static_cast<std::byte>(lane % 7 == 0);
  }
  step.terminated_mask = tavrel::base::SharedBytes::from_vector(std::move(terminated));
  step.truncated_mask = tavrel::base::SharedBytes::from_vector(std::move(truncated));
  env_pb::JoinResponse reply;
  reply.kind = std::move(step);
  reply.request_id = "grpc-req-42";
  reply.user_ns = 1'500'000;
  return reply;
}

void BM_EncodeStepResponse(benchmark::State& state) {
  const env_pb::JoinResponse reply = step_reply();
  for (auto _ : state) {
    auto bytes = proto::encode_to_vector(reply);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(encoded_len(reply)));
}
BENCHMARK(BM_EncodeStepResponse);

void BM_MemcpyPayload(benchmark::State& state) {
  const env_pb::JoinResponse reply = step_reply();
  const auto& step = std::get<env_pb::StepResponse>(reply.kind);
  const auto& slab = step.observation->leaves[0];
  const std::size_t total = slab.size() + step.rewards.size() * sizeof(double) +
                            step.terminated_mask.size() + step.truncated_mask.size();
  for (auto _ : state) {
    std::vector<std::byte> out;
    out.reserve(total);
    out.insert(out.end(), slab.data(), slab.data() + slab.size());
    const auto* rewards = reinterpret_cast<const std::byte*>(step.rewards.data());
    out.insert(out.end(), rewards, rewards + step.rewards.size() * sizeof(double));
    out.insert(out.end(), step.terminated_mask.data(),
               step.terminated_mask.data() + step.terminated_mask.size());
    out.insert(out.end(), step.truncated_mask.data(),
               step.truncated_mask.data() + step.truncated_mask.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(total));
}
BENCHMARK(BM_MemcpyPayload);

// The byte counters of telemetry size replies without encoding them.
void BM_EncodedLenStepResponse(benchmark::State& state) {
  const env_pb::JoinResponse reply = step_reply();
  for (auto _ : state) benchmark::DoNotOptimize(encoded_len(reply));
}
BENCHMARK(BM_EncodedLenStepResponse);

}  // namespace

BENCHMARK_MAIN();
