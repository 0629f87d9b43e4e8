// Cost of one pass of the step adapter over 16 lanes of 84x84x3 uint8
// observations (about 339 KB of leaf bytes), decode of the action and
// encode of the observations included, against a memcpy of the same leaf
// bytes into fresh buffers. The adapter should stay near the one copy it
// cannot avoid (the batched observation slab); a second copy of a large
// leaf shows up as half the throughput.
//
// The whole adapter also runs the conformance check of every action and
// observation element against its bounds; BM_StepAdapterCodec runs only the
// decode and encode calls the adapter makes, so a copy of a large leaf is
// not hidden behind the check's cost.
//
// Arg 0: the action is a small Discrete value. Arg 1: the action is an
// 84x84x3 uint8 image as well, so its decode is measured too.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "env/server/internal/served_env.h"
#include "env/server/internal/step_adapter.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "wire/leaf_codec.h"

namespace {

using namespace tavrel;

constexpr std::uint64_t kLanes = 16;
constexpr std::size_t kImageBytes = 84 * 84 * 3;

spaces::SpaceSpec image_space() {
  return spaces::SpaceSpec{{84, 84, 3}, spaces::BoxKind{spaces::UniformBounds{0.0, 255.0}},
                           spaces::DType::Uint8};
}
spaces::SpaceSpec discrete_space() {
  return spaces::SpaceSpec{{}, spaces::DiscreteKind{4, 0}, spaces::DType::Int64};
}

spaces::ValueTree image(std::size_t seed) {
  std::vector<std::byte> bytes(kImageBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i + seed) * 31);
  return spaces::ValueTree::tensor(
      spaces::tensor_from_vec(std::move(bytes), {84, 84, 3}, spaces::DType::Uint8).value());
}

struct Setup {
  explicit Setup(bool image_action) {
    const spaces::SpaceSpec action_space = image_action ? image_space() : discrete_space();
    auto backend = std::make_unique<env::testing::FakeVectorEnv>(kLanes, image_space(), action_space,
                                                                 image(7));
    served = std::make_unique<env::ServedEnv>(std::move(backend), wire::EnvContract{},
                                              spaces::ValidationPolicy::Warn);
    std::vector<spaces::ValueTree> actions;
    for (std::uint64_t lane = 0; lane < kLanes; ++lane) {
      actions.push_back(image_action ? image(lane) : spaces::ValueTree::discrete(1));
    }
    request.action = wire::encode_space_value(actions, action_space).value();
    leaf_bytes = kLanes * kImageBytes * (image_action ? 2 : 1);
  }
  std::unique_ptr<env::ServedEnv> served;
  wire::env_pb::StepRequest request;
  std::size_t leaf_bytes = 0;
};

void BM_StepAdapter(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  for (auto _ : state) {
    auto reply = env::testing::run_to_end(env::step_service(*setup.served, setup.request));
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->observation->leaves.front().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(setup.leaf_bytes));
}
BENCHMARK(BM_StepAdapter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StepAdapterCodec(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  const env::VectorEnv& backend = *setup.served->backend;
  const std::vector<spaces::ValueTree> observations(kLanes, image(7));
  for (auto _ : state) {
    auto actions = wire::decode_space_value(setup.request.action, backend.action_space(), kLanes);
    auto encoded = wire::encode_space_value(observations, backend.observation_space());
    if (!actions || !encoded) {
      state.SkipWithError("codec failed");
      break;
    }
    benchmark::DoNotOptimize(actions->data());
    benchmark::DoNotOptimize(encoded->leaves.front().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(setup.leaf_bytes));
}
BENCHMARK(BM_StepAdapterCodec)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MemcpyLeafBytes(benchmark::State& state) {
  const std::size_t total = kLanes * kImageBytes * (state.range(0) != 0 ? 2 : 1);
  const std::vector<std::byte> source(total, std::byte{0x5a});
  for (auto _ : state) {
    std::vector<std::byte> out(total);
    std::memcpy(out.data(), source.data(), total);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_MemcpyLeafBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
